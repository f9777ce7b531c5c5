/*
 * Adds up the CPU time and context switches of a process's threads, read from /proc. nkUsageOf
 * walks the task directory and addThread adds each thread's figures to one shared total, so
 * threads that ended before the walk are not counted.
 */
#include "nkProcessUsage.h"

#include <dirent.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace {

// One thread's share: its schedstat's first field, and its status lines' switches.
void addThread(const std::string& task, nkProcessUsage& usage) {
  std::ifstream schedstat(task + "/schedstat");
  std::uint64_t nanoseconds = 0;
  if (!(schedstat >> nanoseconds)) return;  // the thread ended meanwhile
  usage.cpuSeconds += static_cast<double>(nanoseconds) * 1e-9;
  std::ifstream status(task + "/status");
  std::string line;
  const std::string voluntary = "voluntary_ctxt_switches:";
  const std::string involuntary = "nonvoluntary_ctxt_switches:";
  while (std::getline(status, line)) {
    // Matching from the start of the line keeps the two apart, since the second label contains the
    // first.
    if (line.compare(0, voluntary.size(), voluntary) == 0)
      usage.voluntarySwitches += std::stoull(line.substr(voluntary.size()));
    else if (line.compare(0, involuntary.size(), involuntary) == 0)
      usage.involuntarySwitches += std::stoull(line.substr(involuntary.size()));
  }
}

}  // namespace

nkProcessUsage nkUsageOf(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = ::opendir(tasks.c_str());
  if (!directory) throw std::runtime_error("cannot read " + tasks + ": the process has gone");
  nkProcessUsage usage;
  // Skips the . and .. entries; the other names are thread ids.
  while (const dirent* entry = ::readdir(directory))
    if (entry->d_name[0] != '.') addThread(tasks + "/" + entry->d_name, usage);
  ::closedir(directory);
  return usage;
}
