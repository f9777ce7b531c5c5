#pragma once

#include <string>

#include "nkInterface.h"

// What the host sees of the message-pipe module: one end of a pipe that the host
// opens, polls and closes. The host finds the object in its registry under this type
// and never destroys it; the module does.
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
  // Answers at most one message from the peer; returns at once when none waits.
  virtual void update() = 0;
  // Writes one line on the standard output stream.
  virtual void renderedImage() = 0;

 protected:
  nkMessagePipeInterface() = default;
  ~nkMessagePipeInterface() = default;
};
