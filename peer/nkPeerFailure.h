#pragma once

#include <optional>
#include <string>
#include <system_error>

#include <nkpipe/nkPeerError.h>

namespace nkpipe {

// Where the client turns a failure of the pipe or of the system into its own error,
// named by its cause: the pipe's own codes, and errno (a descriptor or memory the
// process or the system has run out of).

// A failure to attach to `pipeName`.
nkPeerError nkAttachFailure(const std::string& pipeName, const std::system_error& error);
// A failure while attached; `hostGone` when the host end is known to have left or died.
nkPeerError nkAttachedFailure(const std::string& pipeName, const std::system_error& error, bool hostGone);
// A failure to join the private channel `channelName` that the host of `pipeName` made.
nkPeerError nkChannelJoinFailure(const std::string& pipeName, const std::string& channelName,
                                 const std::system_error& error);
// OutOfResources for a resource the system refused; none for other errors.
std::optional<nkPeerError> nkOutOfResources(const std::string& pipeName, const std::system_error& error);

}  // namespace nkpipe
