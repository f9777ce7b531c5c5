#include "nkPythonSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

// One pipe for the process, made on first use with the GIL held, and anew in a
// forked child, which must not read the signals of its parent.
struct WakeupPipe {
  int readFd = -1;
  int writeFd = -1;
  pid_t owner = -1;
};

WakeupPipe& wakeupPipe() {
  static WakeupPipe pipe;
  if (pipe.owner != ::getpid()) {
    if (pipe.readFd >= 0) {
      ::close(pipe.readFd);
      ::close(pipe.writeFd);
    }
    int fds[2];
    // Python writes to the wakeup fd from its C signal handler: it must never block.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot make the pipe that watches for signals");
    pipe = {fds[0], fds[1], ::getpid()};
  }
  return pipe;
}

// Kept for the interpreter's life: released at exit, they would be let go of after it ended.
py::handle moduleFunction(const char* module, const char* name) {
  return py::object(py::module_::import(module).attr(name)).release();
}

// The main thread is the one that forked, in a child; so it is asked each time.
bool onMainThread() {
  static const py::handle mainThread = moduleFunction("threading", "main_thread");
  return mainThread().attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

int setWakeupFd(int fd) {
  static const py::handle setWakeup = moduleFunction("signal", "set_wakeup_fd");
  return setWakeup(fd).cast<int>();
}

thread_local const nkSignalWatch* innermost = nullptr;

}  // namespace

// Passes what it reads on to the wakeup fd someone else set before us (an event loop's).
bool nkSignalWatch::drain() const {
  bool came = false;
  unsigned char bytes[64];
  for (;;) {
    const ssize_t count = ::read(readFd, bytes, sizeof bytes);
    if (count <= 0) {
      if (count < 0 && errno == EINTR) continue;
      return came;
    }
    came = true;
    if (previousFd >= 0 && previousFd != writeFd && ::write(previousFd, bytes, static_cast<size_t>(count)) < 0) {
      // Python's own writes to that fd drop what does not fit, too.
    }
  }
}

nkSignalWatch::nkSignalWatch() {
  if (!onMainThread()) return;
  const WakeupPipe& pipe = wakeupPipe();
  readFd = pipe.readFd;
  writeFd = pipe.writeFd;
  previousFd = setWakeupFd(writeFd);
  watching = true;
  outer = innermost;
  innermost = this;
}

nkSignalWatch::~nkSignalWatch() {
  if (!watching) return;
  innermost = outer;
  // A nested watch leaves what came to the outer one.
  if (outer) return;
  try {
    drain();
    setWakeupFd(previousFd);
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("nkpipe: restoring the signal wakeup fd");
  } catch (const std::exception&) {
    // The pipe exists while a watch does; nothing else can fail here.
  }
}

void nkSignalWatch::throwIfArrived() const {
  if (!watching) return;
  if (drain()) throw nkSignalArrived{};
}

void nkSignalWatch::throwIfArrivedHere() {
  if (innermost) innermost->throwIfArrived();
}
