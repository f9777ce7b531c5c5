#pragma once

namespace nkpipe {

// The base name of a host's pipe when nobody names another: the host opens
// base_<pid> (nkPipeName.h), and a peer looks for the running hosts of that base.
// The peer's public interface takes it as a default, so it is installed beside the
// peer's headers, in their namespace, and includes nothing of the transport.
inline constexpr char kDefaultPipeBase[] = "scene";

}  // namespace nkpipe
