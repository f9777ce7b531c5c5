#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "nkBenchMemory.h"

// A long exchange between a host and a peer: requests of every kind, frames of many
// sizes, each reply checked against what the host's state must be by then. Scripts
// change that state; queries and frames show whether they took effect in order. The
// host's memory is read from outside at start, after a warm-up in which every kind and
// every frame size has been served, and at the end. The soak test and the
// benchmarks' soak mode run it against a host of their own.
struct nkSoakResult {
  // Requests sent by kind; a frame's kind names its size ("renderImage 640x480").
  std::map<std::string, std::uint64_t> counts;
  std::uint64_t failures = 0;
  std::uint64_t frameBytes = 0;
  bool hostGone = false;
  bool warmedUp = false;
  double warmUpSeconds = 0;
  nkMemoryStatus hostAtStart;
  nkMemoryStatus hostAfterWarmUp;
  nkMemoryStatus hostAtEnd;
};

// The peer's side, in this process, against the host `hostPid` of pipe `pipeName`,
// for about that many seconds. The first failures are described on standard error.
nkSoakResult nkRunSoakExchange(const std::string& pipeName, pid_t hostPid, double seconds, std::uint64_t seed);

// The counts and memory figures as lines for a person.
std::string nkSoakReport(const nkSoakResult& result);
