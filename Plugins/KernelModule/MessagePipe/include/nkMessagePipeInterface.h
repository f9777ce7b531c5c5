#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "nkInterface.h"

// What the host sees of the message-pipe module: one end of a pipe that the host
// opens, polls and closes. The host finds the object in its registry under this type
// and never destroys it; the module does. The slots of open, close, update and
// renderedImage come first and keep their order; later additions follow them.
class nkMessagePipeInterface : public nkInterface<nkMessagePipeInterface> {
 public:
  nkMessagePipeInterface(const nkMessagePipeInterface&) = delete;
  nkMessagePipeInterface& operator=(const nkMessagePipeInterface&) = delete;

  // Opens a new end named `name` + "_" + the process id in 8 lowercase hexadecimal
  // digits, or `name` itself when `exact`; the previous end closes first. True when
  // the new end opened.
  virtual bool open(const std::string& name, bool exact) = 0;
  // Closes the current end, if any.
  virtual void close() = 0;
  // Takes the next step with the peer and returns without waiting for it: it moves
  // what the queues allow now, keeps going while the peer keeps pace, and returns once
  // the peer has shown no progress for the no-progress budget, or once the update bound
  // has passed since it began (a service of the host that takes longer, such as
  // capturing a large frame, is waited for, and then at least one chunk moves). A
  // request or reply left part-way goes on at the next update, where it left off;
  // until a reply has gone whole no further request is taken, so requests wait in the
  // queue, in order. Returns at once when nothing is in progress and no message waits.
  // What is in progress is given up only when the peer is known gone (it died, left,
  // or another peer took its place), when it has not moved for the stall limit, or
  // when the host closes the end, with one report line naming it and the reason. A
  // pipe that can no longer serve (its objects replaced at their names, a lock lost
  // with its holder) ends the call as well: lastUpdate() says so, and only a new open
  // serves again.
  // Throws what the host's services and memory throw (std::bad_alloc; whatever the
  // script runner throws); the end stays held and a later update goes on with the
  // next message. A request that asked for failure replies is answered as failed
  // before the exception leaves.
  virtual void update() = 0;
  // Writes one line on the standard output stream.
  virtual void renderedImage() = 0;

  // How long a request or reply in progress may go without moving before it is given
  // up, freeing the pipe for the peer's next requests and the memory of a half-received
  // request; 0 (the default) never gives up on a peer that lives, however long it
  // pauses, since holding a reply costs each update a look and no memory beyond the
  // frame the host keeps anyway. It holds for the current end and every later one.
  virtual void setStallLimit(std::chrono::milliseconds limit) = 0;
  virtual std::chrono::milliseconds stallLimit() const = 0;
  // The host's stop request, borrowed (null: none): soon after *flag turns true a wait
  // of the pipe's own (an open that waits for a lock) ends. The flag must outlive its
  // use.
  virtual void setStopFlag(const std::atomic<bool>* flag) = 0;

  static constexpr std::chrono::milliseconds kDefaultStallLimit{0};

  // What the last open did: opened, refused because another host has the pipe open,
  // refused because the pipe's objects are of another version (an end of another
  // build of ours made them), or failed otherwise; the reason of a refusal or failure
  // is the text of its report line. None before any open.
  struct OpenOutcome {
    enum class Kind { None, Opened, AnotherHost, Failed, OtherVersion };
    Kind kind = Kind::None;
    std::string reason;
  };
  virtual OpenOutcome lastOpen() const = 0;
  // What the last update did: nothing waited (or a refused chunk was dropped, or no
  // end is open); a request or its replies moved part-way (InProgress) or the peer
  // moved none of them (WaitingForPeer), and the next update goes on; a message was
  // answered, or its last reply went (a key that selects nothing counts as answered
  // by being dropped); the request failed (given up, or a host service threw, with the
  // reason); or the pipe is lost and wants a new open. A host loop that sleeps while
  // nothing happens polls again soon after Answered and InProgress.
  struct UpdateOutcome {
    enum class Kind { Idle, InProgress, WaitingForPeer, Answered, RequestFailed, PipeLost };
    Kind kind = Kind::Idle;
    std::string reason;
  };
  virtual UpdateOutcome lastUpdate() const = 0;
  // Where the module's report lines go, each without its line end; an empty sink (the
  // default) writes them on the standard error stream, each ended and flushed.
  using ReportSink = std::function<void(const std::string& line)>;
  virtual void setReportSink(ReportSink sink) = 0;

  // How long one update waits for the peer to show progress (take a chunk of a reply,
  // send one of a request) before it returns. An update that finds the peer as unmoved
  // as the last one left it does not wait again, so a stopped peer costs each update a
  // look, not the budget.
  virtual void setNoProgressBudget(std::chrono::microseconds budget) = 0;
  virtual std::chrono::microseconds noProgressBudget() const = 0;
  // How long one update may go on while the peer keeps pace; the rest goes on at the
  // next update.
  virtual void setUpdateBound(std::chrono::microseconds bound) = 0;
  virtual std::chrono::microseconds updateBound() const = 0;

  // For a host's loop whose update found nothing to do: sleeps until update may have
  // something to do (a message came, a peer came or left, a peer of ours rang) or the
  // stop flag rose, true, or until `limit` passed, false. A peer that knows only the
  // wire rings nothing, so `limit` bounds how late its next message is seen; a peer
  // of ours is seen at once, however long the limit.
  virtual bool awaitPeer(std::chrono::microseconds limit) = 0;

  static constexpr std::chrono::microseconds kDefaultNoProgressBudget{1000};
  static constexpr std::chrono::microseconds kDefaultUpdateBound{3000};

  // How many private channels the host serves at most beside its plain pipe, each a
  // pipe of its own that one peer of ours asked for, so that many peers are served at
  // once; a request beyond the limit is refused with the reason. 0 offers none, and
  // every peer then takes its turn on the plain pipe. Offering channels or none
  // follows the next open; a lower limit refuses further channels at once. A limit
  // above kDefaultChannelLimit is taken as that.
  virtual void setChannelLimit(std::size_t limit) = 0;
  virtual std::size_t channelLimit() const = 0;
  static constexpr std::size_t kDefaultChannelLimit = 64;

 protected:
  nkMessagePipeInterface() = default;
  ~nkMessagePipeInterface() = default;
};
