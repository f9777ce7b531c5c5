#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nkLivenessFile.h"
#include "nkRandom.h"

// The slots of one host end's shared frames: a shared object the host makes and
// writes, which our peer maps read-only and reads the pixels of in place.
//
// Where: the object kFrameSegmentPrefix followed by the segment's id as 16 lowercase
// hexadecimal digits. The id is 64 random bits, drawn again when the name is taken,
// so no other user can predict the name, plant an object at it or keep a host from
// making its segment. The maker holds the Host liveness slot of its segment for as
// long as the segment lives, so a segment whose slot is free was left by a host that
// died, whatever its pid or pid namespace; the next host that makes a segment
// removes it.
//
// Layout: one page of header (written once, at creation) followed by the per-slot
// state, then the slots, each page-aligned. The header and the slot state are written
// only by the host; a slot's state changes only while the slot is not lent.
inline constexpr char kFrameSegmentPrefix[] = "nk.frames-";
// How many names a host draws before it gives up on making a segment.
constexpr int kFrameSegmentNameDraws = 8;
constexpr std::uint32_t kFrameSegmentVersion = 1;
constexpr std::uint32_t kMaxFrameSlots = 8;

struct nkFrameSlotState {
  std::uint64_t sequence;      // of the grant that lent the slot last
  std::uint64_t frameCounter;  // the host's frame count at that capture
  std::uint64_t captureNanoseconds;
  std::uint32_t lent;
  std::uint32_t reserved;
};

struct nkFrameSegmentHeader {
  char magic[8];
  std::uint32_t version;
  std::uint32_t slotCount;
  std::int32_t width;
  std::int32_t height;
  std::uint64_t id;
  std::uint64_t slotBytes;
  std::uint64_t slotStride;
  std::uint64_t totalBytes;
  nkFrameSlotState slots[kMaxFrameSlots];
};

// Where a host draws segment ids from: nkRandom64 but in tests.
using nkSegmentIdSource = std::function<std::uint64_t()>;

// One mapping of a segment: writable and the object's owner (the host, which removes
// the object when the segment goes) or read-only (a peer). Empty after a move; every
// failure throws std::system_error naming the object and the reason.
class nkFrameSegment {
 public:
  // Makes the segment for frames of width x height (both > 0, at most the frame byte
  // limit), with every page of its slots allocated and mapped, under the first name
  // drawn from `draw` that no object has; the leftovers of dead hosts go first.
  static nkFrameSegment create(std::int32_t width, std::int32_t height, std::uint32_t slotCount,
                               const nkSegmentIdSource& draw = nkRandom64);
  // Maps the segment of that id read-only, after checking that it is this user's
  // owner-only regular object whose size and header are those of a segment of `id`.
  static nkFrameSegment openReadOnly(std::uint64_t id);
  static std::string nameFor(std::uint64_t id);
  // Removes the segments of this user's whose maker has died, and nothing else; their
  // names. With `dryRun`, only names them; with `prefix`, only those whose names begin
  // with it.
  static std::vector<std::string> removeLeftovers(bool dryRun = false, const std::string& prefix = {});

  nkFrameSegment() = default;
  ~nkFrameSegment();
  nkFrameSegment(const nkFrameSegment&) = delete;
  nkFrameSegment& operator=(const nkFrameSegment&) = delete;
  nkFrameSegment(nkFrameSegment&& other) noexcept;
  nkFrameSegment& operator=(nkFrameSegment&& other) noexcept;

  bool empty() const { return base == nullptr; }
  const nkFrameSegmentHeader& header() const { return *reinterpret_cast<const nkFrameSegmentHeader*>(base); }
  const std::uint8_t* slot(std::uint32_t index) const;

  // The host's side; only on a segment that create() made.
  nkFrameSegmentHeader& writableHeader() { return *reinterpret_cast<nkFrameSegmentHeader*>(base); }
  std::uint8_t* writableSlot(std::uint32_t index) { return base + pageBytes() + index * header().slotStride; }

  static std::size_t pageBytes();

 private:
  nkFrameSegment(std::uint8_t* mapping, std::size_t bytes, std::string ownedName, nkLivenessFile maker)
      : base(mapping), length(bytes), name(std::move(ownedName)), maker(std::move(maker)) {}
  void release() noexcept;

  std::uint8_t* base = nullptr;  // owned mapping of `length` bytes
  std::size_t length = 0;
  std::string name;      // the object this mapping removes when it goes; empty for a peer's
  nkLivenessFile maker;  // the host's descriptor, holding the Host slot; empty for a peer's
};
