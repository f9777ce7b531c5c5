#pragma once

#include <nkpipe/nkVersion.h>

#include <optional>
#include <string>

// The transport's, installed beside this header: kDefaultPipeBase.
#include "nkPipeBase.h"

namespace nkpipe {

// The pipe a peer asks for, as a tool or a binding takes it from its user: the exact
// name when given, else base_<hostPid> when a process id is given, else the only
// running host of the base name. Throws std::invalid_argument for a request that
// contradicts itself or names nothing (an exact name with a process id or with a base
// name other than the default, an empty name or base, a process id outside
// 1..2147483647), and nkPeerError (NoHost) when no single host of the base runs.
std::string nkChoosePipe(const std::optional<std::string>& exactName, std::optional<long> hostPid,
                         const std::string& base = kDefaultPipeBase);

}  // namespace nkpipe
