#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <nkpipe/nkScriptOutput.h>

namespace nkpipe {
class nkFrameView;
class nkPeerClient;
}  // namespace nkpipe

class nkSignalWatch;
struct nkLentSlot;

// Python's nkpipe.Peer: one attached nkPeerClient, or none once closed. Every
// request lets go of the GIL first and only then takes `guard`, so Python threads
// sharing a Peer take turns instead of each other's replies. No Python code runs
// while `guard` is held: a signal that comes during a wait on the main thread ends
// the wait, `guard` is let go, and only then do Python's handlers run, so one that
// calls this Peer again finds it free.
class nkPythonPeer {
 public:
  // Picks the pipe as the nkpipe tool does: the exact name, else the name of the
  // host with that pid, else the one running host with that base name.
  nkPythonPeer(const std::optional<std::string>& pipe, std::optional<long> pid, const std::string& base,
               std::optional<double> timeoutSeconds);
  ~nkPythonPeer();
  nkPythonPeer(const nkPythonPeer&) = delete;
  nkPythonPeer& operator=(const nkPythonPeer&) = delete;
  nkPythonPeer(nkPythonPeer&&) = delete;
  nkPythonPeer& operator=(nkPythonPeer&&) = delete;

  // With check, what the script wrote and left; none without, or from a host that
  // cannot report a script's outcome (which warns).
  std::optional<nkpipe::nkScriptOutput> runPython(const std::string& text, bool check);
  bool hasScene();
  bool isRunning();
  // A new (height, width, 4) uint8 array when `out` is None, else `out` itself
  // after it was checked and filled.
  pybind11::object renderImage(const pybind11::object& out);
  bool offersSharedFrames();
  // A SharedFrame (nkPythonFrame) of the host's frame; `self` is this Peer's object.
  // When every slot is held, the slots held only by arrays the caller kept past their
  // SharedFrame's release are handed back one at a time, each array's pixels copied
  // into its own memory at the same address first, until the host lends one.
  pybind11::object sharedFrame(const pybind11::object& self, unsigned inFlight);
  // Hands the frame's slot back under the lock, so no other thread's request runs
  // then; the wait for the lock ends for a signal as a request's does.
  void releaseFrame(nkpipe::nkFrameView& view);
  // A SharedFrame let go of `slot`, which arrays of the caller's still hold: a lend
  // may take it back. With the GIL held; waits for no request.
  void keepSlot(nkLentSlot& slot) noexcept;
  // Hands the slot back as its last array goes, where nothing may be raised: the wait
  // for the lock is not cut short.
  void releaseFrameQuietly(nkLentSlot& slot) noexcept;

  void close();
  bool closed() const { return isClosed; }
  const std::string& pipeName() const { return name; }
  std::optional<double> timeout() const;
  void setTimeout(std::optional<double> seconds);

  // Seconds as Python gives them (None: no limit) to the client's milliseconds
  // (0: no limit), rounded up so that a short wait never turns into an endless one.
  static std::chrono::milliseconds waitLimitFor(std::optional<double> seconds);

 private:
  // The client, for a caller that holds `guard`; raises ValueError once closed.
  nkpipe::nkPeerClient& attached();
  // Runs `action` with the GIL let go and `guard` held; Python's signal handlers run
  // between tries, with neither held. Once a signal whose handlers returned cut a try
  // short, `again` goes on in its place.
  template <class Action, class Again>
  auto underGuard(Action action, Again again) -> decltype(action());
  // The same where a request cut short is made anew.
  template <class Action>
  auto underGuard(Action action) -> decltype(action()) {
    return underGuard(action, action);
  }
  // One request of the client, as underGuard runs it, made anew when cut short.
  template <class Action>
  auto request(Action action) -> decltype(action(std::declval<nkpipe::nkPeerClient&>()));
  // `guard`, waited for in steps that look for signals.
  std::unique_lock<std::timed_mutex> locked(const nkSignalWatch& watch);
  // The slot kept longest, or null; with `guard` held, as only its holder takes one.
  nkLentSlot* oldestKept();
  void forgetKept(const nkLentSlot& slot);

  std::timed_mutex guard;
  std::unique_ptr<nkpipe::nkPeerClient> client;
  // The slots that only the caller's arrays hold, oldest first. `keptLock` is taken
  // for a moment only, after `guard` where both are, so a SharedFrame let go of with
  // the GIL held never waits for a request. A slot leaves it under `guard` as its last
  // array goes, so whoever holds `guard` may use the slots it finds there.
  std::mutex keptLock;
  std::vector<nkLentSlot*> kept;
  std::string name;
  // Copies of the client's state that closed and timeout read without waiting
  // for a request of another thread to end.
  std::atomic<bool> isClosed{false};
  std::atomic<long long> waitLimitMs{0};
};
