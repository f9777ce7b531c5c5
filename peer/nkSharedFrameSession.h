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
// goes. A slot of the current mapping whose pages a kept view replaced with its own
// copy shows the host's frames no more, so the next grant of it maps the segment anew.
class nkSharedFrameSession {
 public:
  nkSharedFrameSession(nkMessagePipe& pipe, std::chrono::milliseconds timeout)
      : token(nkNewPeerToken()), end(&pipe), waitLimit(timeout) {}

  std::uint64_t peerToken() const { return token; }
  void setTimeout(std::chrono::milliseconds timeout) { waitLimit = timeout; }
  void detach() { end = nullptr; }

  // The mapping that shows the slot of `grant`, mapped and checked when the current one
  // is of another segment or no longer shows that slot. Throws std::system_error when
  // the segment is refused.
  std::shared_ptr<const nkFrameSegment> segment(const nkFrameGrant& grant);
  // `mapping` no longer shows the host's pages of `slot`.
  void slotReplaced(const nkFrameSegment& mapping, std::uint32_t slot);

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
  std::uint32_t replacedSlots = 0;  // of `current`, one bit each
};

// One lent slot: the grant, the mapping it is in and the session to hand it back to;
// or, once kept, the copy of the slot's pixels that took its place in that mapping,
// which therefore stays mapped as long as the loan.
class nkFrameLoan {
 public:
  nkFrameLoan(std::shared_ptr<nkSharedFrameSession> session, std::shared_ptr<const nkFrameSegment> segment,
              const nkFrameGrant& grant)
      : session(std::move(session)), segment(std::move(segment)), grant(grant) {}
  ~nkFrameLoan() {
    if (lent) session->release(grant);
  }
  // Copies the pixels into this process's memory in the slot's place and hands the slot
  // back. Throws std::system_error when the copy cannot be made; the slot stays lent.
  void keep();
  nkFrameLoan(const nkFrameLoan&) = delete;
  nkFrameLoan& operator=(const nkFrameLoan&) = delete;

  std::shared_ptr<nkSharedFrameSession> session;
  std::shared_ptr<const nkFrameSegment> segment;
  nkFrameGrant grant;
  bool lent = true;
};

}  // namespace nkpipe
