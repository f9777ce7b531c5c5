#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nkpipe/nkPeerError.h>
#include <nkpipe/nkPipeChooser.h>
#include <nkpipe/nkPipeDirectory.h>

#include "nkPipeProtocol.h"

class nkMessagePipe;

// One frame of the host: rows top to bottom, 4 bytes per pixel (R, G, B, A).
struct nkFrame {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The peer's end of a host's pipe, attached as its secondary side, and the requests
// a peer makes over it. The client owns its pipe end and closes it when destroyed;
// a moved-from client holds none and its requests fail with NoHost.
//
// Threads: one thread at a time per client. A request is a send followed by waits
// for its replies on the same queues, and the protocol carries no request id, so two
// threads sharing a client would take each other's replies. Use one client per
// thread, each on its own host, or guard the client with a lock of your own.
//
// Every wait is bounded by the timeout (0 waits without limit while the host lives)
// and ends in an nkPeerError: HostGone when no end of the host's side is alive any
// more, else Timeout. Replies are matched by key. The protocol has no request id, so
// the first request of a client and the first after one went unanswered make the
// host answer a marker query first and drop everything that arrives before that
// answer: a late reply, or one an earlier peer left, is never taken for a new one.
class nkPeerClient {
 public:
  // Attaches to the pipe of that exact name. Throws NoHost when no end of the pipe
  // lives, Busy when another peer holds its secondary side.
  explicit nkPeerClient(const std::string& exactPipeName,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~nkPeerClient();
  nkPeerClient(const nkPeerClient&) = delete;
  nkPeerClient& operator=(const nkPeerClient&) = delete;
  nkPeerClient(nkPeerClient&& other) noexcept;
  nkPeerClient& operator=(nkPeerClient&& other) noexcept;

  void setTimeout(std::chrono::milliseconds timeout) { waitLimit = timeout; }
  std::chrono::milliseconds timeout() const { return waitLimit; }
  const std::string& pipeName() const { return name; }

  // Queues the script text for the host's script runner. The host sends nothing
  // back, so a script's failure is seen only on the host's error stream.
  void runPython(const std::string& text);
  bool hasScene();
  bool isRunning();

  // The host's current frame. Throws Timeout also when the host has no render
  // widget, since such a host drops the request without a reply.
  nkFrame renderImage();
  // The same, received straight into the caller's memory: once the host has told
  // the size, bufferFor(width, height) must return width * height * 4 writable
  // bytes (null allowed only when that is 0), which stay valid until this returns.
  nkFrameSize renderImageInto(const std::function<std::uint8_t*(std::int32_t width, std::int32_t height)>& bufferFor);

  // Directory helpers, here so that a binding needs one class.
  static std::vector<nkPipeListing> listPipes() { return nkPipeDirectory::listPipes(); }
  static std::string pipeNameFor(long pid, const std::string& base = kDefaultPipeBase) {
    return nkPipeDirectory::pipeNameFor(pid, base);
  }
  static std::string onlyRunningHost(const std::string& base = kDefaultPipeBase) {
    return nkPipeDirectory::onlyRunningHost(base);
  }

 private:
  class Deadline;

  nkMessagePipe& attachedPipe() const;
  bool askYesNo(std::string_view key);
  void sendRequest(std::string_view key, std::string_view value);
  bool awaitMessage(std::string_view wantedKey, std::string& value, const Deadline& deadline);
  void catchUp(std::string_view request);
  [[noreturn]] void failWaiting(std::string_view what) const;

  std::unique_ptr<nkMessagePipe> pipe;
  std::string name;
  std::chrono::milliseconds waitLimit;
  // Requests queued but not answered, which the host will still answer, per key.
  unsigned staleHasScene = 0;
  unsigned staleIsRunning = 0;
  // Something may still arrive that answers no request of ours; so it is at first,
  // from an earlier peer of the pipe.
  bool unsettled = true;
};
