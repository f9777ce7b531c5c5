#pragma once

// Python runs a signal's handler on the main thread only, between bytecodes; never
// while C++ waits. A request that waits on the main thread therefore watches for
// signals through Python's wakeup fd (signal.set_wakeup_fd): when one arrives it
// ends its wait with nkSignalArrived, lets go of every lock of its Peer, and only
// then has Python run the handlers, which may call the Peer again.

// Thrown out of a wait; no std::exception, so nothing between the wait and the
// Peer's request catches it for its own.
struct nkSignalArrived {};

// The watch of one request on the main thread; inert on any other thread, where
// no handler could run. Nested requests (a handler's) share the same wakeup fd.
class nkSignalWatch {
 public:
  // With the GIL.
  nkSignalWatch();
  // With the GIL: the wakeup fd set before is back, and learns of what came meanwhile.
  ~nkSignalWatch();
  nkSignalWatch(const nkSignalWatch&) = delete;
  nkSignalWatch& operator=(const nkSignalWatch&) = delete;

  // Without the GIL, on the watching thread: throws nkSignalArrived once a signal
  // with a Python handler came since the watch began or last threw.
  void throwIfArrived() const;
  // The same for the innermost watch of the calling thread; nothing where none is.
  static void throwIfArrivedHere();

 private:
  // Reads what signals wrote so far: whether any came.
  bool drain() const;

  bool watching = false;
  int readFd = -1;
  int writeFd = -1;
  int previousFd = -1;
  const nkSignalWatch* outer = nullptr;
};
