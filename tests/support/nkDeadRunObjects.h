#pragma once

#include <string>
#include <vector>

// What a killed run of a test or benchmark left in shared memory. Such a run names
// its objects <prefix><its process id><a non-digit>..., so that a later run can tell
// them from a live run's and take them.

// Removes every shared object named `prefix`, a process id and then the end or a
// non-digit, whose process is gone; returns the names it removed. A process id that
// names a live process, another user's included, keeps its objects.
std::vector<std::string> nkRemoveObjectsOfDeadRuns(const std::string& prefix);
