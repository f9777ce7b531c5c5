#pragma once

#include <sys/types.h>

#include <string>

// A pipe end in a forked child process, driven by one-line commands over a socket
// pair so that a test can interleave ends of several processes step by step.
// The child ends when this object is destroyed (or when the test kills it).
class nkRemoteEnd {
 public:
  explicit nkRemoteEnd(const std::string& pipeName);
  ~nkRemoteEnd();
  nkRemoteEnd(const nkRemoteEnd&) = delete;
  nkRemoteEnd& operator=(const nkRemoteEnd&) = delete;

  // Commands and their answers:
  //   "open" -> "1"/"0"             "role" -> "primary"/"secondary"
  //   "close" -> "closed"           "pending" -> chunk count
  //   "features" -> the other side's advertised feature bits, in decimal
  //   "send KEY SIZE" -> "1"/"0"    (sendData of SIZE bytes of a known pattern, timeout 0)
  //   "receive TIMEOUT" -> "1 KEY SIZE INTACT" or "0"  (INTACT: value matches the pattern)
  //   "receive-then-report" -> "waiting", and the result of a receive(0) when it returns
  //   "hold-mutex" -> "held", then the child keeps the control block's mutex locked
  std::string ask(const std::string& command);
  // Sends a command without waiting for its answer, then reads it later.
  void tell(const std::string& command);
  std::string answer();
  // True when an answer is ready to be read, without waiting.
  bool hasAnswer();

  pid_t pid() const { return child; }
  // SIGKILL and reap the child.
  void kill();

 private:
  pid_t child = -1;
  int socket = -1;
};

// The value that "send" produces and "receive" checks: byte i is (i * 31 + 7) mod 251.
std::string patternValue(std::size_t size);
