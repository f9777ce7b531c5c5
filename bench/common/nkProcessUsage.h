#pragma once

#include <sys/types.h>

#include <cstdint>

// What a process has used so far, over all its threads: time on a core (the
// scheduler's own count, in nanoseconds) and how often it left a core, by itself
// (to sleep: each is a wake-up later) or preempted. Read from /proc, so any process
// of this user can be measured from outside while it runs.
struct nkProcessUsage {
  double cpuSeconds = 0;
  std::uint64_t voluntarySwitches = 0;
  std::uint64_t involuntarySwitches = 0;

  std::uint64_t switches() const { return voluntarySwitches + involuntarySwitches; }
  nkProcessUsage operator-(const nkProcessUsage& earlier) const {
    return {cpuSeconds - earlier.cpuSeconds, voluntarySwitches - earlier.voluntarySwitches,
            involuntarySwitches - earlier.involuntarySwitches};
  }
};

// Throws std::runtime_error when the process cannot be read (it has gone).
nkProcessUsage nkUsageOf(pid_t pid);
