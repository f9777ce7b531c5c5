#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nkChildProcess.h"

// The names of the frame segments that process `pid` holds open (a host holds each
// of its segments for as long as it lives), from its descriptors in /proc: segment
// ids are random, so this is how a test finds a host's segment. Sorted.
std::vector<std::string> nkSegmentsHeldBy(pid_t pid);

// Whether the shared-memory directory has an entry of that name, whatever it is.
bool nkSharedObjectExists(const std::string& name);

// Every name in the shared-memory directory but "." and "..", sorted.
std::vector<std::string> nkSharedObjectNames();

// A process that makes a small frame segment, answers with its name and keeps it
// until its input closes or a line comes; as another user when `user` is given
// (exit code 3 when it cannot become that user).
nkChildProcess nkSegmentMaker(uid_t user = ::geteuid());
