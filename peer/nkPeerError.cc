/*
 * Carries a client failure as an exception: a kind for code to branch on, and a message that
 * std::runtime_error keeps for people to read.
 */
#include <nkpipe/nkPeerError.h>

namespace nkpipe {

nkPeerError::nkPeerError(Kind kind, const std::string& message) : std::runtime_error(message), errorKind(kind) {}

nkPeerError::~nkPeerError() = default;

const char* nkPeerErrorKindName(nkPeerError::Kind kind) noexcept {
  switch (kind) {
    case nkPeerError::Kind::NoHost: return "NoHost";
    case nkPeerError::Kind::HostGone: return "HostGone";
    case nkPeerError::Kind::Timeout: return "Timeout";
    case nkPeerError::Kind::Busy: return "Busy";
    case nkPeerError::Kind::BadReply: return "BadReply";
    case nkPeerError::Kind::ScriptFailed: return "ScriptFailed";
    case nkPeerError::Kind::RequestFailed: return "RequestFailed";
    case nkPeerError::Kind::AllSlotsLent: return "AllSlotsLent";
    case nkPeerError::Kind::BadArgument: return "BadArgument";
    case nkPeerError::Kind::NotOffered: return "NotOffered";
    case nkPeerError::Kind::OutOfResources: return "OutOfResources";
    case nkPeerError::Kind::LimitReached: return "LimitReached";
  }
  // Reached only by a value outside the listed enumerators, such as a cast integer; with no
  // default case, compilers can warn when a new kind has no name here.
  return "unknown";
}

}  // namespace nkpipe
