#pragma once

#include <nkpipe/nkVersion.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nkpipe {

class nkFrameLoan;

// A frame the host lent to this peer: its pixels (rows top to bottom, R, G, B, A)
// read in place in the host's frame segment, mapped read-only. The slot is lent
// until the view goes or release() is called; then it is handed back and the host
// may capture the next frame into it. releaseKeepingPixels() hands it back too but
// keeps the pixels, copied, where they were. Views come from nkPeerClient::sharedFrame and
// must go (or be released) on the thread that uses that client; one that outlives
// its client hands nothing back (a new peer takes every slot back). Empty after a
// move or a release: its accessors return 0 and null.
class nkFrameView {
 public:
  nkFrameView() noexcept;
  ~nkFrameView();
  nkFrameView(const nkFrameView&) = delete;
  nkFrameView& operator=(const nkFrameView&) = delete;
  nkFrameView(nkFrameView&& other) noexcept;
  nkFrameView& operator=(nkFrameView&& other) noexcept;

  bool empty() const { return loan == nullptr; }
  std::int32_t width() const;
  std::int32_t height() const;
  const std::uint8_t* pixels() const;
  std::size_t byteCount() const;
  // Grows by one with every frame the host lends, over every peer of the host's pipe
  // end: gaps and order are seen here.
  std::uint64_t sequence() const;
  // The host's count of the frames it has captured, for plain requests too.
  std::uint64_t frameCounter() const;
  // CLOCK_MONOTONIC nanoseconds when the host's capture ended.
  std::uint64_t captureNanoseconds() const;

  // Whether the slot is still lent to this view: false once empty or kept.
  bool lent() const;

  // Hands the slot back now.
  void release() noexcept;
  // Hands the slot back now but keeps the pixels where they are: they are copied into
  // this process's own memory, which takes the slot's place at the same address in one
  // step, so a reader on another thread sees the same bytes throughout and never the
  // host's next frame. Costs a copy of the frame, in memory counted against this
  // process until the view goes. Throws OutOfResources when that memory cannot be had
  // (the slot stays lent); does nothing once kept or empty.
  void releaseKeepingPixels();

 private:
  friend class nkPeerClient;
  explicit nkFrameView(std::unique_ptr<nkFrameLoan> loan) noexcept;

  std::unique_ptr<nkFrameLoan> loan;
};

}  // namespace nkpipe
