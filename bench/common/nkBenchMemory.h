#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// Resident memory of a process as the kernel counts it: VmRSS now and VmHWM, the
// highest VmRSS since the process started (or since its peak was last reset).
// Both 0 when the process's status cannot be read.
struct nkMemoryStatus {
  std::uint64_t residentBytes = 0;
  std::uint64_t peakBytes = 0;
};

// Of this process when `pid` is 0.
inline nkMemoryStatus readMemoryStatus(pid_t pid = 0) {
  nkMemoryStatus status;
  const std::string path = pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return status;
  char line[256];
  while (std::fgets(line, sizeof line, file)) {
    unsigned long long kib = 0;
    if (std::sscanf(line, "VmRSS: %llu kB", &kib) == 1) status.residentBytes = kib * 1024;
    if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1) status.peakBytes = kib * 1024;
  }
  std::fclose(file);
  return status;
}

// Starts VmHWM afresh from the present VmRSS, so that start-up's transient peaks do
// not hide what comes after. False where the kernel does not offer it.
inline bool resetPeakMemory() {
  std::FILE* file = std::fopen("/proc/self/clear_refs", "w");
  if (!file) return false;
  const bool written = std::fputs("5", file) >= 0;
  return std::fclose(file) == 0 && written;
}
