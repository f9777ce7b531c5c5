#pragma once

#include <sys/types.h>

// Whether the process sleeps in the kernel ("S" in /proc/<pid>/stat), as a waiter does
// once it has gone to sleep; false for a process that runs or is gone.
bool nkIsAsleep(pid_t pid);
