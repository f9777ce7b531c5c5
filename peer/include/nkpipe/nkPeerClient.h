#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nkpipe/nkFrameView.h>
#include <nkpipe/nkPeerError.h>
#include <nkpipe/nkPipeChooser.h>
#include <nkpipe/nkPipeDirectory.h>
#include <nkpipe/nkScriptOutput.h>

// The transport's, installed beside this header.
#include "nkFrameSize.h"

namespace nkpipe {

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
// and ends in an nkPeerError: HostGone when the host end it attached to is known to
// have left or died, else Timeout. A host that shows none of our liveness (one
// written from the wire format alone) is never taken for gone: its failed waits are
// Timeout, and their reason says that its liveness cannot be seen. A host of ours
// answers a request that fails with its reason (RequestFailed) instead of leaving the
// wait to time out. Replies are matched by key. The protocol has no request id, so
// the first request of a client and the first after one went unanswered make the
// host answer a marker query first and drop everything that arrives before that
// answer: a late reply, or one an earlier peer left, is never taken for a new one.
class nkPeerClient {
 public:
  // Attaches to the pipe of that exact name; never creates one. Throws NoHost when no
  // pipe of that name exists, it vanishes while attaching or its host of ours has
  // left, Busy when another peer holds its secondary side, LimitReached when its host
  // serves as many peers on private channels as its limit allows, OutOfResources when
  // this process or the system has no descriptor or memory left for it.
  // `interruptCheck` is the one setInterruptCheck sets, given here so that it runs
  // while the client waits to attach (beside a peer on its way to a private channel)
  // and to join its channel, too; whatever it throws ends the construction.
  explicit nkPeerClient(const std::string& exactPipeName, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                        std::function<void()> interruptCheck = {});
  ~nkPeerClient();
  nkPeerClient(const nkPeerClient&) = delete;
  nkPeerClient& operator=(const nkPeerClient&) = delete;
  nkPeerClient(nkPeerClient&& other) noexcept;
  nkPeerClient& operator=(nkPeerClient&& other) noexcept;

  // A moved-from client has no pipe name and a timeout of 0.
  void setTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds timeout() const;
  const std::string& pipeName() const;

  // Queues the script text for the host's script runner. The host sends nothing
  // back, so a script's failure is seen only on the host's error stream.
  void runPython(const std::string& text);
  // Runs the script and waits for its outcome where the host reports one (see
  // canCheckScripts): once it ran without error, what it wrote to its output streams
  // and the value it left in `result`; a script that failed throws nkScriptError
  // (ScriptFailed), whose text ends with the traceback. A text that holds a NUL byte
  // is refused by the host before anything runs (RequestFailed). A host of ours that
  // reports only the outcome gives no output; a host that reports no outcome gets the
  // script as runPython sends it, and none comes back.
  std::optional<nkScriptOutput> runPythonChecked(const std::string& text);
  bool canCheckScripts();
  bool hasScene();
  bool isRunning();

  // The host's current frame. A host of ours without a render widget answers
  // RequestFailed; another host drops the request, and the wait ends in Timeout.
  nkFrame renderImage();
  // The same, received straight into the caller's memory: once the host has told
  // the size, bufferFor(width, height) must return width * height * 4 writable
  // bytes (null allowed only when that is 0, else BadArgument), which stay valid
  // until this returns.
  nkFrameSize renderImageInto(const std::function<std::uint8_t*(std::int32_t width, std::int32_t height)>& bufferFor);

  // Called at least every 100 ms while a request waits, for room in the host's queue
  // or for a reply; whatever it throws ends the request and leaves the client usable:
  // the next request first drops what the interrupted one left in the pipe (a request
  // cut off mid-way is dropped by the host unread). Empty (the default): none.
  void setInterruptCheck(std::function<void()> check);
  // What became of the last runPythonChecked that the interrupt check cut short.
  enum class CutScript {
    None,    // none was cut short, or it has ended since
    Unsent,  // cut before the host had the whole script: it does not run; ask again
    Owed,    // the host has it: awaitCutScript waits on for its outcome
    Lost,    // the host has it, but a request made since gave its outcome up
  };
  CutScript cutScript() const;
  // While cutScript() is Owed: the outcome runPythonChecked would have returned, within
  // what was left of its timeout; it may be cut short again. Otherwise BadArgument.
  nkScriptOutput awaitCutScript();

  // Shared frames: the host captures straight into a slot of memory it shares with
  // this peer and lends it (nkFrameView), instead of copying the frame through the
  // queues. Our host offers them; a wire-only host does not, and is never sent a
  // request for them.
  bool offersSharedFrames() const;
  // The host's current frame, lent in place. With inFlight 2 the next request is sent
  // before this one is answered, so the host captures the next frame while the caller
  // reads this one; that request stays queued after the call returns and the next
  // sharedFrame takes its answer (any other request first waits for it and hands its
  // slot back). Throws NotOffered when the host does not offer shared frames,
  // BadArgument when inFlight is not 1 or 2, AllSlotsLent when every slot is lent
  // (release a view first), RequestFailed with the host's reason when it has no frame
  // to lend (no render widget, a size of 0 or beyond the frame limit), OutOfResources
  // when this process or the system has no descriptor or memory left to map the host's
  // segment (a later call tries again), BadReply when the segment is refused or cannot
  // be made.
  nkFrameView sharedFrame(unsigned inFlight = 1);
  static constexpr unsigned kMaxFramesInFlight = 2;
  // The current frame into the caller's memory as renderImageInto takes it, the
  // fastest way the host offers: a shared frame copied out, else the plain request
  // (also when the host has no frame to lend, so the answers are the plain ones, and
  // when lending fails: a segment that cannot be had never costs a peer its frames).
  nkFrameSize fetchFrameInto(const std::function<std::uint8_t*(std::int32_t width, std::int32_t height)>& bufferFor);
  nkFrame fetchFrame();

  // Directory helpers, here so that a binding needs one class.
  static std::vector<nkPipeListing> listPipes() { return nkPipeDirectory::listPipes(); }
  static std::string pipeNameFor(long pid, const std::string& base = kDefaultPipeBase) {
    return nkPipeDirectory::pipeNameFor(pid, base);
  }
  static std::string onlyRunningHost(const std::string& base = kDefaultPipeBase) {
    return nkPipeDirectory::onlyRunningHost(base);
  }

 private:
  class Impl;
  // Null once moved from.
  std::unique_ptr<Impl> impl;
};

}  // namespace nkpipe
