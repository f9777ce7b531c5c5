#pragma once

#include <nkpipe/nkVersion.h>

#include <stdexcept>
#include <string>

namespace nkpipe {

// Why a peer-side operation failed, for a caller that wants to act on it: start a
// host (NoHost), restart one (HostGone), wait longer (Timeout), detach the other peer
// (Busy: another peer is attached to the pipe), hand a frame view back (AllSlotsLent:
// every shared frame slot is lent to this peer), report a host that speaks out of turn
// or a pipe whose objects are of another version (BadReply), fix the script
// (ScriptFailed: the text holds the host's account of it, traceback included; thrown
// as nkScriptError, <nkpipe/nkScriptOutput.h>, which has its parts), look at the
// host's reason (RequestFailed: the host answered that the request failed, or has no
// frame to lend), fix the call (BadArgument: a value the request cannot take), ask the
// host something it offers (NotOffered: shared frames from a host without them) or
// raise a limit of the system (OutOfResources: too many open files in this process
// (EMFILE) or in the system (ENFILE), or no memory) or wait for a peer to close
// (LimitReached: the host serves as many peers of ours on private channels as its
// limit allows, the limit named). The text names the pipe and the request.
class nkPeerError : public std::runtime_error {
 public:
  enum class Kind {
    NoHost,
    HostGone,
    Timeout,
    Busy,
    BadReply,
    ScriptFailed,
    RequestFailed,
    AllSlotsLent,
    BadArgument,
    NotOffered,
    OutOfResources,
    LimitReached,
  };

  nkPeerError(Kind kind, const std::string& message);
  nkPeerError(const nkPeerError&) = default;
  nkPeerError& operator=(const nkPeerError&) = default;
  nkPeerError(nkPeerError&&) noexcept = default;
  nkPeerError& operator=(nkPeerError&&) noexcept = default;
  ~nkPeerError() override;

  Kind kind() const noexcept { return errorKind; }

 private:
  Kind errorKind;
};

// The kind's name as a word ("NoHost"), for tools and bindings.
const char* nkPeerErrorKindName(nkPeerError::Kind kind) noexcept;

}  // namespace nkpipe
