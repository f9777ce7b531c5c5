#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "nkObjectUsers.h"

// Whether the OS can tell here that nobody maps an object: a fresh object of this
// test's own must then be Unused. Where it cannot (maps this user may not read, and
// no page count to ask), the decisions that rest on it fall back on the counts, and
// the tests that show what it adds have nothing to show.
inline bool nkMapsCanTellUnused() {
  const std::string name = "/nkt_probe_" + std::to_string(::getpid());
  const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char mark = 1;
  const bool made = ::ftruncate(fd, 4096) == 0 && ::pwrite(fd, &mark, 1, 0) == 1;
  ::shm_unlink(name.c_str());
  const bool unused = made && nkObjectUsers(fd) == nkObjectUse::Unused;
  ::close(fd);
  return unused;
}
