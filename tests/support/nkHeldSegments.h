#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The names of the frame segments that process `pid` holds open (a host holds each
// of its segments for as long as it lives), from its descriptors in /proc: segment
// ids are random, so this is how a test finds a host's segment. Sorted.
std::vector<std::string> nkSegmentsHeldBy(pid_t pid);

// Whether the shared-memory directory has an entry of that name, whatever it is.
bool nkSharedObjectExists(const std::string& name);

// Every name in the shared-memory directory but "." and "..", sorted.
std::vector<std::string> nkSharedObjectNames();
