#pragma once

#include <cstddef>
#include <string>

#include "nkChildProcess.h"
#include "nkMessagePipe.h"

// A pipe end in a forked child process, driven by one-line commands so that a test
// can interleave ends of several processes step by step. The child ends when this
// object is destroyed (or when the test kills it).
//
// Commands and their answers:
//   "open" -> "1"/"0"             "role" -> "primary"/"secondary"
//   "close" -> "closed"           "pending" -> chunk count
//   "features" -> the other side's advertised feature bits, in decimal
//   "send KEY SIZE" -> "1"/"0"    (sendData of SIZE bytes of a known pattern, timeout 0)
//   "receive TIMEOUT" -> "1 KEY SIZE INTACT" or "0"  (INTACT: value matches the pattern)
//   "receive-then-report" -> "waiting", and the result of a receive(0) when it returns
//   "hold-mutex" -> "held", then the child keeps the control block's mutex locked
//   "hold-slot SLOT" -> "held": the child takes that liveness slot (an nkLivenessSlot
//                      value) outside any end, as a stopped end or a stray process would
class nkRemoteEnd : public nkChildProcess {
 public:
  explicit nkRemoteEnd(const std::string& pipeName, nkPipeRole role = nkPipeRole::Any);
};

// The value that "send" produces and "receive" checks: byte i is (i * 31 + 7) mod 251.
std::string patternValue(std::size_t size);
