#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <nkpipe/nkScriptOutput.h>

namespace nkpipe {
class nkFrameView;
class nkPeerClient;
}  // namespace nkpipe

// Python's nkpipe.Peer: one attached nkPeerClient, or none once closed. Every
// request lets go of the GIL first and only then takes `guard`, so Python threads
// sharing a Peer take turns instead of each other's replies, and no thread ever
// waits for the GIL while another waits for `guard` with the GIL held.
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
  pybind11::object sharedFrame(const pybind11::object& self, unsigned inFlight);
  // Hands the frame's slot back under the lock, so no other thread's request runs then.
  void releaseFrame(nkpipe::nkFrameView& view);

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
  // Runs one request of the client with the GIL let go and `guard` held.
  template <class Action>
  auto request(Action action) -> decltype(action(std::declval<nkpipe::nkPeerClient&>()));

  std::mutex guard;
  std::unique_ptr<nkpipe::nkPeerClient> client;
  std::string name;
  // Copies of the client's state that closed and timeout read without waiting
  // for a request of another thread to end.
  std::atomic<bool> isClosed{false};
  std::atomic<long long> waitLimitMs{0};
};
