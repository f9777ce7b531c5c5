#pragma once

#include <cstdint>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <nkpipe/nkFrameView.h>

class nkPythonPeer;

// Python's nkpipe.SharedFrame: one frame the host lent, and the read-only array over
// its slot. The array keeps the slot's memory mapped for as long as it lives; the
// slot itself is handed back by release(), the end of a `with` block or the
// SharedFrame's deletion, after which the host may write the next frame there. The
// Peer it came from is kept alive by `owner` and hands the slot back under its lock.
class nkPythonFrame {
 public:
  nkPythonFrame(nkpipe::nkFrameView view, pybind11::object owner, nkPythonPeer& peer);
  ~nkPythonFrame();
  nkPythonFrame(const nkPythonFrame&) = delete;
  nkPythonFrame& operator=(const nkPythonFrame&) = delete;

  // The array, or ValueError once released.
  pybind11::array array() const;
  void release();
  bool released() const { return view.empty(); }
  std::uint64_t sequence() const { return lentSequence; }
  std::uint64_t frameCounter() const { return lentFrameCounter; }
  std::uint64_t captureNanoseconds() const { return lentCaptureNanoseconds; }

 private:
  nkpipe::nkFrameView view;
  pybind11::array pixels;
  pybind11::object owner;
  nkPythonPeer& peer;
  std::uint64_t lentSequence;
  std::uint64_t lentFrameCounter;
  std::uint64_t lentCaptureNanoseconds;
};
