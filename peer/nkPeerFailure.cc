#include "nkPeerFailure.h"

#include <optional>

#include "nkPipeError.h"

namespace nkpipe {

namespace {

using Kind = nkPeerError::Kind;

// What a caller can do about a resource the system refused, or none for other errors.
std::optional<std::string> exhausted(const std::error_code& code) {
  if (code == std::errc::too_many_files_open)
    return "this process has too many files open (EMFILE): raise its limit (ulimit -n) or close some";
  if (code == std::errc::too_many_files_open_in_system) return "the system has too many files open (ENFILE)";
  if (code == std::errc::not_enough_memory) return "out of memory (ENOMEM)";
  return std::nullopt;
}

}  // namespace

std::optional<nkPeerError> nkOutOfResources(const std::string& pipeName, const std::system_error& error) {
  // The pipe's own codes are about the pipe, whatever errno condition they stand near.
  if (error.code().category() == nkPipeCategory()) return std::nullopt;
  const std::optional<std::string> cause = exhausted(error.code());
  if (!cause) return std::nullopt;
  return nkPeerError(Kind::OutOfResources, "pipe " + pipeName + ": " + *cause + " (" + error.what() + ")");
}

nkPeerError nkAttachFailure(const std::string& pipeName, const std::system_error& error) {
  if (std::optional<nkPeerError> refused = nkOutOfResources(pipeName, error)) return *refused;
  if (error.code() == std::errc::device_or_resource_busy)
    return nkPeerError(Kind::Busy, "another peer is attached to pipe " + pipeName);
  if (error.code() == std::errc::no_such_file_or_directory)
    return nkPeerError(Kind::NoHost, "no host has pipe " + pipeName + " open (" + error.what() + ")");
  // The pipe is there, but this peer cannot read it: as a reply it cannot read.
  if (error.code() == nkPipeErrc::otherVersion)
    return nkPeerError(Kind::BadReply, "cannot use pipe " + pipeName + ": " + error.what());
  return nkPeerError(Kind::NoHost, "cannot attach to pipe " + pipeName + ": " + error.what());
}

nkPeerError nkAttachedFailure(const std::string& pipeName, const std::system_error& error, bool hostGone) {
  if (std::optional<nkPeerError> refused = nkOutOfResources(pipeName, error)) return *refused;
  // A queue lock whose holder died fails with the pipe's code too, and then the host is gone.
  if (hostGone) return nkPeerError(Kind::HostGone, "the host of pipe " + pipeName + " is gone");
  return nkPeerError(Kind::BadReply, "pipe " + pipeName + ": shared memory error: " + error.what());
}

nkPeerError nkChannelJoinFailure(const std::string& pipeName, const std::string& channelName,
                                 const std::system_error& error) {
  if (std::optional<nkPeerError> refused = nkOutOfResources(pipeName + "'s private channel " + channelName, error))
    return *refused;
  return nkPeerError(Kind::NoHost,
                     "cannot join the private channel " + channelName + " of pipe " + pipeName + ": " + error.what());
}

}  // namespace nkpipe
