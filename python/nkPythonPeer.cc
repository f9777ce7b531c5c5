#include "nkPythonPeer.h"


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include <nkpipe/nkPeerClient.h>
#include <nkpipe/nkPeerError.h>
#include <nkpipe/nkPipeChooser.h>

#include "nkPipeProtocol.h"
#include "nkPythonFrame.h"
#include "nkPythonSignals.h"

using nkpipe::nkChoosePipe;
using nkpipe::nkFrameSize;
using nkpipe::nkFrameView;
using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;
using nkpipe::nkScriptOutput;

namespace py = pybind11;

namespace {

// Beyond this many milliseconds (about 31 years) a limit is as good as none, and
// the client's deadlines, now plus the limit in nanoseconds, stay far from overflow.
constexpr double kLongestWaitMs = 1e12;

std::string shapeText(py::ssize_t height, py::ssize_t width) {
  return "(" + std::to_string(height) + ", " + std::to_string(width) + ", " + std::to_string(kBytesPerPixel) + ")";
}

// `out` takes a frame only when it is laid out as the arrays render_image makes:
// one piece of writable memory, rows top to bottom, 4 bytes per pixel. All of this
// is checked before the request; only its height and width wait for the host.
py::array checkedOut(const py::object& out) {
  if (!py::isinstance<py::array>(out))
    throw py::type_error("out must be a numpy.ndarray, not " + std::string(py::str(py::type::of(out).attr("__name__"))));
  py::array array = py::reinterpret_borrow<py::array>(out);
  const auto refused = [](const std::string& why) {
    return py::value_error("out must be a writable C-contiguous uint8 array of shape (height, width, 4); " + why);
  };
  if (!py::array_t<std::uint8_t>::check_(array)) throw refused("its dtype is " + std::string(py::str(array.dtype())));
  if (array.ndim() != 3 || array.shape(2) != kBytesPerPixel) {
    std::string shape;
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) shape += (axis ? ", " : "") + std::to_string(array.shape(axis));
    if (array.ndim() == 1) shape += ",";
    throw refused("its shape is (" + shape + ")");
  }
  if (!(array.flags() & py::array::c_style)) throw refused("it is not C-contiguous");
  if (!array.writeable()) throw refused("it is read-only");
  return array;
}

// How long a wait for the guard goes before it looks for signals, as the client's waits do.
constexpr auto kSignalLookStep = std::chrono::milliseconds(100);

// Allocating an array may start Python's collector, whose finalisers are Python code
// that could call the Peer again on the thread that holds its guard; paused meanwhile.
class nkCollectorPause {
 public:
  nkCollectorPause() : wasEnabled(PyGC_Disable() != 0) {}
  ~nkCollectorPause() {
    if (wasEnabled) PyGC_Enable();
  }
  nkCollectorPause(const nkCollectorPause&) = delete;
  nkCollectorPause& operator=(const nkCollectorPause&) = delete;

 private:
  bool wasEnabled;
};

[[noreturn]] void raiseOutcomeLost(const std::string& pipe) {
  PyErr_SetString(PyExc_InterruptedError,
                  ("run_python(check=True) was cut short by a signal, and a request made while its handler ran "
                   "(or by another thread) took the place of its wait: the host of pipe " + pipe +
                   " runs the script, but its outcome is lost to this call")
                      .c_str());
  throw py::error_already_set();
}

}  // namespace

std::unique_lock<std::timed_mutex> nkPythonPeer::locked(const nkSignalWatch& watch) {
  std::unique_lock<std::timed_mutex> lock(guard, std::defer_lock);
  while (!lock.try_lock_for(kSignalLookStep)) watch.throwIfArrived();
  return lock;
}

template <class Action, class Again>
auto nkPythonPeer::underGuard(Action action, Again again) -> decltype(action()) {
  const nkSignalWatch watch;
  // Cut short while waiting for the guard, nothing was asked yet.
  bool begun = false;
  for (;;) {
    // The handlers of signals that came before, or cut the last try short.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    try {
      py::gil_scoped_release released;
      std::unique_lock<std::timed_mutex> lock = locked(watch);
      if (begun) return again();
      begun = true;
      return action();
    } catch (const nkSignalArrived&) {
    }
  }
}

template <class Action>
auto nkPythonPeer::request(Action action) -> decltype(action(std::declval<nkPeerClient&>())) {
  return underGuard([&] { return action(attached()); });
}

nkPythonPeer::nkPythonPeer(const std::optional<std::string>& pipe, std::optional<long> pid, const std::string& base,
                           std::optional<double> timeoutSeconds) {
  const std::chrono::milliseconds waitLimit = waitLimitFor(timeoutSeconds);
  waitLimitMs = waitLimit.count();
  // The attach may wait (beside a peer on its way to a private channel) as long as a
  // request: a signal's handler runs, and a handler that returned has it tried again.
  const nkSignalWatch watch;
  for (;;) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    try {
      py::gil_scoped_release released;
      name = nkChoosePipe(pipe, pid, base);
      client = std::make_unique<nkPeerClient>(name, waitLimit, nkSignalWatch::throwIfArrivedHere);
      return;
    } catch (const nkSignalArrived&) {
    }
  }
}

// Closing an end takes the pipe's own lock for a moment only; the GIL stays.
nkPythonPeer::~nkPythonPeer() = default;

nkPeerClient& nkPythonPeer::attached() {
  if (!client) throw py::value_error("this Peer of pipe " + name + " is closed");
  return *client;
}

std::optional<nkScriptOutput> nkPythonPeer::runPython(const std::string& text, bool check) {
  if (!check) {
    request([&](nkPeerClient& peer) { peer.runPython(text); });
    return std::nullopt;
  }
  // A script must not run twice: once the host has it, a call cut short waits on for
  // its outcome, which a request made meanwhile may have given up.
  bool lost = false;
  std::optional<nkScriptOutput> output = underGuard([&] { return attached().runPythonChecked(text); },
                                                    [&]() -> std::optional<nkScriptOutput> {
                                                      nkPeerClient& peer = attached();
                                                      switch (peer.cutScript()) {
                                                        case nkPeerClient::CutScript::Unsent:
                                                          return peer.runPythonChecked(text);
                                                        case nkPeerClient::CutScript::Owed:
                                                          return peer.awaitCutScript();
                                                        case nkPeerClient::CutScript::None:
                                                        case nkPeerClient::CutScript::Lost: break;
                                                      }
                                                      lost = true;
                                                      return std::nullopt;
                                                    });
  if (lost) raiseOutcomeLost(name);
  if (!output && PyErr_WarnEx(PyExc_RuntimeWarning,
                              ("the host of pipe " + name + " cannot report a script's outcome; it was sent unchecked").c_str(),
                              1) != 0)
    throw py::error_already_set();
  return output;
}

bool nkPythonPeer::hasScene() {
  return request([](nkPeerClient& peer) { return peer.hasScene(); });
}

bool nkPythonPeer::isRunning() {
  return request([](nkPeerClient& peer) { return peer.isRunning(); });
}

py::object nkPythonPeer::renderImage(const py::object& out) {
  const bool intoOut = !out.is_none();
  std::uint8_t* outData = nullptr;
  py::ssize_t outHeight = 0;
  py::ssize_t outWidth = 0;
  if (intoOut) {
    py::array array = checkedOut(out);
    outData = static_cast<std::uint8_t*>(array.mutable_data());
    outHeight = array.shape(0);
    outWidth = array.shape(1);
  }

  // Declared before the GIL is let go, so that on any way out it is destroyed only
  // once the GIL is back.
  py::object fresh;
  bool mismatched = false;
  // Takes a frame that does not fit `out`, so the host is not left blocked in
  // sending it and the next request starts on a quiet pipe.
  std::vector<std::uint8_t> discard;
  const nkFrameSize size = request([&](nkPeerClient& peer) {
    return peer.fetchFrameInto([&](std::int32_t width, std::int32_t height) -> std::uint8_t* {
      if (intoOut) {
        if (height == outHeight && width == outWidth) return outData;
        mismatched = true;
        discard.resize(*nkFrameBytes(width, height));
        return discard.data();
      }
      py::gil_scoped_acquire acquired;
      const nkCollectorPause paused;
      py::array_t<std::uint8_t> frame({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width),
                                          static_cast<py::ssize_t>(kBytesPerPixel)});
      std::uint8_t* data = frame.mutable_data();
      fresh = std::move(frame);
      return data;
    });
  });
  if (mismatched)
    throw py::value_error("out has shape " + shapeText(outHeight, outWidth) + ", but the host's frame has shape " +
                          shapeText(size.height, size.width) + "; out was left as it was");
  return intoOut ? out : fresh;
}

bool nkPythonPeer::offersSharedFrames() {
  return request([](nkPeerClient& peer) { return peer.offersSharedFrames(); });
}

py::object nkPythonPeer::sharedFrame(const py::object& self, unsigned inFlight) {
  nkFrameView view = request([&](nkPeerClient& peer) {
    for (;;) {
      try {
        return peer.sharedFrame(inFlight);
      } catch (const nkPeerError& error) {
        nkLentSlot* oldest = error.kind() == nkPeerError::Kind::AllSlotsLent ? oldestKept() : nullptr;
        if (!oldest) throw;
        // Copies one frame, and only here: a thread whose `with ... as frame` name
        // still holds its last frame while it asks for the next costs nothing otherwise.
        oldest->view.releaseKeepingPixels();
        forgetKept(*oldest);
      }
    }
  });
  return py::cast(std::make_unique<nkPythonFrame>(std::move(view), self, *this));
}

void nkPythonPeer::releaseFrame(nkFrameView& view) {
  underGuard([&] { view.release(); });
}

void nkPythonPeer::keepSlot(nkLentSlot& slot) noexcept {
  const std::lock_guard<std::mutex> lock(keptLock);
  try {
    kept.push_back(&slot);
  } catch (const std::bad_alloc&) {
    // Unlisted, the slot stays lent until its last array goes, as any lent slot may.
  }
}

nkLentSlot* nkPythonPeer::oldestKept() {
  const std::lock_guard<std::mutex> lock(keptLock);
  return kept.empty() ? nullptr : kept.front();
}

void nkPythonPeer::forgetKept(const nkLentSlot& slot) {
  const std::lock_guard<std::mutex> lock(keptLock);
  kept.erase(std::remove(kept.begin(), kept.end(), &slot), kept.end());
}

void nkPythonPeer::releaseFrameQuietly(nkLentSlot& slot) noexcept {
  if (slot.view.empty()) return;
  py::gil_scoped_release released;
  const std::lock_guard<std::timed_mutex> lock(guard);
  forgetKept(slot);
  slot.view.release();
}

void nkPythonPeer::close() {
  underGuard([&] {
    client.reset();
    isClosed = true;
  });
}

std::optional<double> nkPythonPeer::timeout() const {
  const long long limit = waitLimitMs;
  if (limit == 0) return std::nullopt;
  return static_cast<double>(limit) / 1000.0;
}

void nkPythonPeer::setTimeout(std::optional<double> seconds) {
  const std::chrono::milliseconds limit = waitLimitFor(seconds);
  underGuard([&] {
    attached().setTimeout(limit);
    waitLimitMs = limit.count();
  });
}

std::chrono::milliseconds nkPythonPeer::waitLimitFor(std::optional<double> seconds) {
  if (!seconds) return std::chrono::milliseconds(0);
  if (std::isnan(*seconds) || *seconds <= 0)
    throw py::value_error("timeout must be a positive number of seconds, or None to wait without limit; not " +
                          std::to_string(*seconds));
  const double ms = std::ceil(*seconds * 1000.0);
  if (ms > kLongestWaitMs) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}
