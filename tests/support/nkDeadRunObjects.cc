/*
 * Lists the shared memory directory, reads the process id after the prefix in each name, and
 * unlinks the objects whose process no longer exists.
 */
#include "nkDeadRunObjects.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "nkPipeObjects.h"

namespace {

// The process id after `prefix` in `name`, or 0 when the name is not of that shape.
long pidIn(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  std::size_t end = prefix.size();
  while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
  // Nine digits at most, so the number fits a 32-bit pid_t; with prefix "run-", "run-123-small"
  // gives 123.
  if (end == prefix.size() || end - prefix.size() > 9) return 0;
  return std::strtol(name.c_str() + prefix.size(), nullptr, 10);
}

// Signal 0 only checks the pid. A refusal for lack of permission still proves that the process
// lives, so ESRCH alone counts.
bool isGone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

std::vector<std::string> nkRemoveObjectsOfDeadRuns(const std::string& prefix) {
  std::vector<std::string> removed;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(kSharedMemoryDirectory), &::closedir);
  if (!listing) return removed;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    const long pid = pidIn(name, prefix);
    if (pid > 0 && isGone(pid) && ::shm_unlink(("/" + name).c_str()) == 0) removed.push_back(name);
  }
  return removed;
}
