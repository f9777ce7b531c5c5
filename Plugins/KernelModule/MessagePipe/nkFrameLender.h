#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nkFrameSegment.h"
#include "nkSharedFrames.h"

class nkReplyLedger;

// The host's side of shared frames on one pipe end: the frame segment (none until the
// first request, made anew when the frame size changes) and which of its slots are
// lent, all to one peer token at a time. A request from another token means the peer
// before it has gone (a pipe has one peer at a time), so its slots are taken back. A
// lent slot is never written until the release that names it; every other release
// is ignored. Its replies go into the ledger of the pipe end it serves; the ledger and
// the host's count of captured frames are borrowed and outlive the lender.
class nkFrameLender {
 public:
  static constexpr std::uint32_t kSlots = 3;

  nkFrameLender(nkReplyLedger& replies, std::uint64_t& framesCaptured) : replies(replies), captures(framesCaptured) {}
  nkFrameLender(const nkFrameLender&) = delete;
  nkFrameLender& operator=(const nkFrameLender&) = delete;

  // Answers a frame request or takes a release; false, having done nothing, for a
  // message of any other key.
  bool handle(const std::string& key, const std::string& value);

  // For tests: the segment as it stands (empty before the first request).
  const nkFrameSegment& currentSegment() const { return segment; }

 private:
  void lend(const nkFrameRequest& request);
  void takeBack(const nkFrameRelease& release);
  void takeBackAll();
  bool segmentFits(std::int32_t width, std::int32_t height) const;
  void refuse(std::uint64_t peerToken, std::string_view reason);

  nkReplyLedger& replies;
  nkFrameSegment segment;
  std::uint64_t holder = 0;
  std::uint32_t nextSlot = 0;
  std::uint64_t grants = 0;
  std::uint64_t& captures;
};
