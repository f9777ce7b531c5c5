#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nkChildProcess.h"

// The host side of the module's benchmarks: a process that loads the module as a
// host does (dlopen, then its object found through the registry), opens the pipe
// under an exact name and calls update() in a loop that polls without sleeping.
namespace nkBenchHost {

// The body of that process, until SIGTERM or SIGINT: writes "ready" on the standard
// output once the pipe is open, before it has handled anything. Its exit status.
int run(const std::string& pipeName);

// This program's own path, to start it again in another role.
std::string selfPath();

// Starts a host for `pipeName` and returns once its pipe is open. By default this
// program in its host role; `externalHost` names a host program taking
// "--name NAME --exact" instead (the demo host), ready once it reports the pipe open.
// `externalArguments` follow those. The host is sent SIGTERM when the returned process
// is destroyed.
std::unique_ptr<nkChildProcess> start(const std::string& pipeName, const std::string& externalHost = "",
                                      const std::vector<std::string>& externalArguments = {});

}  // namespace nkBenchHost
