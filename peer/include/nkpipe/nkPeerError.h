#pragma once

#include <stdexcept>
#include <string>

// Why a peer-side operation failed, for a caller that wants to act on it: start a
// host (NoHost), restart one (HostGone), wait longer (Timeout), detach the other
// peer (Busy) or report a host that speaks out of turn (BadReply). The text names
// the pipe and the request.
class nkPeerError : public std::runtime_error {
 public:
  enum class Kind { NoHost, HostGone, Timeout, Busy, BadReply };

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
