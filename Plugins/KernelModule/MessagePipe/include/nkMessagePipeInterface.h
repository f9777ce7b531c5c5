#pragma once

#include <atomic>
#include <chrono>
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
  // the message or reply in progress is then abandoned, with one line naming it and
  // the reason on the standard error stream.
  // Throws what the host's services and memory throw (std::bad_alloc; whatever the
  // script runner throws) and the shared-object library's interprocess_exception;
  // the end stays held and a later update goes on with the next message. A request
  // that asked for failure replies is answered as failed before the exception leaves.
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

 protected:
  nkMessagePipeInterface() = default;
  ~nkMessagePipeInterface() = default;
};
