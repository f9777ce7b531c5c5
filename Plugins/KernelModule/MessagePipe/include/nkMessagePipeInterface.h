#pragma once

#include <atomic>
#include <chrono>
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
  // Answers at most one message from the peer; returns at once when none waits, and
  // never waits for a message that has not begun. A wait inside it ends when the
  // peer dies, makes no progress for the stall limit, or the stop flag is raised;
  // the message or reply in progress is then abandoned, with one report line naming
  // it and the reason. A pipe that can no longer serve (its objects replaced at their
  // names, a lock lost with its holder) ends the call as well: lastUpdate() says so,
  // and only a new open serves again.
  // Throws what the host's services and memory throw (std::bad_alloc; whatever the
  // script runner throws); the end stays held and a later update goes on with the
  // next message. A request that asked for failure replies is answered as failed
  // before the exception leaves.
  virtual void update() = 0;
  // Writes one line on the standard output stream.
  virtual void renderedImage() = 0;

  // The longest a wait inside update goes on while the peer lives but takes or sends
  // no chunk; 0 waits without limit, as the wire does. kDefaultStallLimit unless set;
  // it holds for the current end and every later one.
  virtual void setStallLimit(std::chrono::milliseconds limit) = 0;
  virtual std::chrono::milliseconds stallLimit() const = 0;
  // The host's stop request, borrowed (null: none): soon after *flag turns true a
  // wait inside update ends and update returns. The flag must outlive its use.
  virtual void setStopFlag(const std::atomic<bool>* flag) = 0;

  static constexpr std::chrono::milliseconds kDefaultStallLimit{2000};

  // What the last open did: opened, refused because another host has the pipe open,
  // or failed (the reason is the text of its report line). None before any open.
  struct OpenOutcome {
    enum class Kind { None, Opened, AnotherHost, Failed };
    Kind kind = Kind::None;
    std::string reason;
  };
  virtual OpenOutcome lastOpen() const = 0;
  // What the last update did: nothing waited (or a refused chunk was dropped, or no
  // end is open), a message was answered (a key that selects nothing counts as
  // answered by being dropped), the request failed (abandoned, or a host service
  // threw, with the reason), or the pipe is lost and wants a new open.
  struct UpdateOutcome {
    enum class Kind { Idle, Answered, RequestFailed, PipeLost };
    Kind kind = Kind::Idle;
    std::string reason;
  };
  virtual UpdateOutcome lastUpdate() const = 0;
  // Where the module's report lines go, each without its line end; an empty sink (the
  // default) writes them on the standard error stream, each ended and flushed.
  using ReportSink = std::function<void(const std::string& line)>;
  virtual void setReportSink(ReportSink sink) = 0;

 protected:
  nkMessagePipeInterface() = default;
  ~nkMessagePipeInterface() = default;
};
