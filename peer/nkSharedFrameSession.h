#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "nkFrameSegment.h"
#include "nkSharedFrames.h"

class nkMessagePipe;

namespace nkpipe {

// What a client's frame views share: the client's peer token, the pipe end to hand
// slots back on (borrowed from the client, which detaches the session before the end
// goes) and the mapping of the host's current segment. Every view holds the mapping
// it was lent from, so a segment the host replaced stays mapped until its last view
// goes.
class nkSharedFrameSession {
 public:
  nkSharedFrameSession(nkMessagePipe& pipe, std::chrono::milliseconds timeout)
      : token(nkNewPeerToken()), end(&pipe), waitLimit(timeout) {}

  std::uint64_t peerToken() const { return token; }
  void setTimeout(std::chrono::milliseconds timeout) { waitLimit = timeout; }
  void detach() { end = nullptr; }

  // The mapping of segment `id`, mapped and checked when it is not the current one.
  // Throws std::system_error when the segment is refused.
  std::shared_ptr<const nkFrameSegment> segment(std::uint64_t id);

  // Hands the slot of `grant` back; nothing once detached. It runs in destructors, so
  // it waits for room in the host's queue at most kReleasePatience (or the client's
  // shorter timeout): a release that cannot go so soon stays owed, for the client to
  // send ahead of its next request. Never throws: a release lost for good leaves the
  // slot to the host, which takes back the slots of a peer that left.
  void release(const nkFrameGrant& grant) noexcept;
  // The oldest release still owed (its encoded value), null when none is.
  const std::string* nextOwedRelease() const { return owed.empty() ? nullptr : &owed.front(); }
  void owedReleaseSent() { owed.pop_front(); }

  static constexpr std::chrono::milliseconds kReleasePatience{100};

 private:
  std::uint64_t token;
  nkMessagePipe* end;
  std::chrono::milliseconds waitLimit;
  std::shared_ptr<const nkFrameSegment> current;
  std::deque<std::string> owed;
};

// One lent slot: the grant, the mapping it is in and the session to hand it back to.
class nkFrameLoan {
 public:
  nkFrameLoan(std::shared_ptr<nkSharedFrameSession> session, std::shared_ptr<const nkFrameSegment> segment,
              const nkFrameGrant& grant)
      : session(std::move(session)), segment(std::move(segment)), grant(grant) {}
  ~nkFrameLoan() { session->release(grant); }
  nkFrameLoan(const nkFrameLoan&) = delete;
  nkFrameLoan& operator=(const nkFrameLoan&) = delete;

  std::shared_ptr<nkSharedFrameSession> session;
  std::shared_ptr<const nkFrameSegment> segment;
  nkFrameGrant grant;
};

}  // namespace nkpipe
