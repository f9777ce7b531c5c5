#pragma once

#include <cstddef>
#include <string>

#include "nkChildProcess.h"

// A process that moves messages of `messageSize` bytes through the library's queue of
// that name when told: "+N" sends N, "-N" takes N, each answered "done" once moved.
nkChildProcess nkQueueMover(const std::string& queueName, std::size_t messageSize);
