#pragma once

#include <cstdint>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <nkpipe/nkFrameView.h>

class nkPythonPeer;

// One slot the host lent, owned by the capsule at the base of the array over it:
// the slot goes back to the host when the last array over it is gone, or earlier,
// once its SharedFrame let go, when a lend finds every slot held: the Peer then puts
// a copy of the pixels in the slot's place first. Either way an array a caller keeps
// never shows a later frame. Destroyed with the GIL held.
struct nkLentSlot {
  nkLentSlot(nkpipe::nkFrameView lent, pybind11::object peerObject, nkPythonPeer& lender);
  ~nkLentSlot();
  nkLentSlot(const nkLentSlot&) = delete;
  nkLentSlot& operator=(const nkLentSlot&) = delete;

  nkpipe::nkFrameView view;
  // The Peer, kept alive while the slot is lent; hands the slot back under its lock.
  pybind11::object owner;
  nkPythonPeer& peer;
};

// Python's nkpipe.SharedFrame: one frame the host lent, and the read-only array over
// its slot. release(), the end of a `with` block or the SharedFrame's deletion let
// go of the array; the slot goes back then, or once the caller's own references to
// the array (and its views) are gone too, or when the Peer needs it for a lend.
class nkPythonFrame {
 public:
  nkPythonFrame(nkpipe::nkFrameView view, pybind11::object owner, nkPythonPeer& peer);
  ~nkPythonFrame();
  nkPythonFrame(const nkPythonFrame&) = delete;
  nkPythonFrame& operator=(const nkPythonFrame&) = delete;

  // The array, or ValueError once released.
  pybind11::array array() const;
  void release();
  bool released() const { return slot == nullptr; }
  std::int32_t width() const { return lentWidth; }
  std::int32_t height() const { return lentHeight; }
  std::uint64_t sequence() const { return lentSequence; }
  std::uint64_t frameCounter() const { return lentFrameCounter; }
  std::uint64_t captureNanoseconds() const { return lentCaptureNanoseconds; }

 private:
  // Whether an array of the caller's still holds the slot now that this lets go of it.
  bool keptByCaller() const { return pixels.ref_count() > 1; }

  // Holds the capsule that owns `slot`; None once released.
  pybind11::object pixels;
  // Borrowed from the capsule while `pixels` holds it; null once released.
  nkLentSlot* slot;
  std::int32_t lentWidth;
  std::int32_t lentHeight;
  std::uint64_t lentSequence;
  std::uint64_t lentFrameCounter;
  std::uint64_t lentCaptureNanoseconds;
};
