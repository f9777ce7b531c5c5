#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// The slots of one host end's shared frames: a file the host makes and writes, which
// our peer maps read-only and reads the pixels of in place.
//
// Where: /dev/shm/.nkpipe-frames-<uid>/<id as 16 lowercase hexadecimal digits>, in a
// directory of this user's own (0700). A pipe's objects N, N_1 and N_2 are shared
// objects, whose names hold no '/', so no name of any pipe can ever be a segment's.
// The id is the host's process id in the high 32 bits and a count of the segments
// that process made in the low ones, so a name is never made twice while its maker
// lives; what a dead host left is removed by the next host that makes a segment.
//
// Layout: one page of header (written once, at creation) followed by the per-slot
// state, then the slots, each page-aligned. The header and the slot state are written
// only by the host; a slot's state changes only while the slot is not lent.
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

// One mapping of a segment: writable and the file's owner (the host, which removes
// the file when the segment goes) or read-only (a peer). Empty after a move; every
// failure throws std::system_error naming the file and the reason.
class nkFrameSegment {
 public:
  // Makes the segment for frames of width x height (both > 0, at most the frame byte
  // limit), with every page of its slots allocated and mapped.
  static nkFrameSegment create(std::uint64_t id, std::int32_t width, std::int32_t height, std::uint32_t slotCount);
  // Maps the segment of that id read-only, after checking that it is this user's
  // owner-only regular file whose size and header are those of a segment of `id`.
  static nkFrameSegment openReadOnly(std::uint64_t id);
  // The next id this process makes a segment under.
  static std::uint64_t nextId();
  static std::string pathFor(std::uint64_t id);
  // Removes the segments of this user's whose maker has died; create() does it too.
  static void removeLeftovers();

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
  nkFrameSegment(std::uint8_t* mapping, std::size_t bytes, std::string ownedPath)
      : base(mapping), length(bytes), path(std::move(ownedPath)) {}
  void release() noexcept;

  std::uint8_t* base = nullptr;  // owned mapping of `length` bytes
  std::size_t length = 0;
  std::string path;  // the file this mapping removes when it goes; empty for a peer's
};
