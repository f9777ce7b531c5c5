#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nkFrameSegment.h"
#include "nkSharedFrames.h"

class nkReplyLedger;

// The host's side of shared frames on one pipe end: the frame segment (none until the
// first request, made anew beside the old one when the frame size changes), the
// segments of earlier sizes that still have a slot lent, and which slots are lent,
// all to one peer token at a time. At most kMostLent slots are lent in all, whatever
// their segments, so that a peer that keeps frames across size changes holds a bounded
// share of the host's memory. A segment's name goes only once none of its slots is lent, so a peer that
// maps a grant late finds it whatever the host did since. A request from another
// token means the peer before it has gone (a pipe has one peer at a time), so its
// slots are taken back and the earlier segments go; a peer seen gone before another
// asks has its slots taken back and every segment go (peerGone). A lent slot is never written
// until the release that names it; every other release is ignored. Its replies go
// into the ledger of the pipe end it serves; the ledger and the host's count of
// captured frames are borrowed and outlive the lender.
class nkFrameLender {
 public:
  static constexpr std::uint32_t kSlots = 3;
  // A segment's slots, and the frame that a peer's request sent ahead took at the size
  // before: what a peer with two requests in flight holds across a size change.
  static constexpr std::uint32_t kMostLent = kSlots + 1;

  nkFrameLender(nkReplyLedger& replies, std::uint64_t& framesCaptured) : replies(replies), captures(framesCaptured) {}
  nkFrameLender(const nkFrameLender&) = delete;
  nkFrameLender& operator=(const nkFrameLender&) = delete;

  // Answers a frame request or takes a release; false, having done nothing, for a
  // message of any other key.
  bool handle(const std::string& key, const std::string& value);

  // Whether any slot is lent.
  bool lendsAny() const { return slotsLent() != 0; }
  // The peer that held the slots is gone: every slot is taken back and every segment
  // goes, so that its memory is free before another peer comes.
  void peerGone();

  // For tests: the segment as it stands (empty before the first request).
  const nkFrameSegment& currentSegment() const { return segment; }

 private:
  void lend(const nkFrameRequest& request);
  void takeBack(const nkFrameRelease& release);
  void takeBackAll();
  // The current segment goes aside while a slot of it is lent, else at once.
  void retireSegment();
  // Of the current and the earlier segments together.
  std::uint32_t slotsLent() const;
  nkFrameSegment* segmentWithId(std::uint64_t id);
  bool segmentFits(std::int32_t width, std::int32_t height) const;
  void refuse(std::uint64_t peerToken, std::string_view reason);

  nkReplyLedger& replies;
  nkFrameSegment segment;
  std::vector<nkFrameSegment> retired;  // of earlier sizes, each with a slot lent
  std::uint64_t holder = 0;
  std::uint32_t nextSlot = 0;
  std::uint64_t grants = 0;
  std::uint64_t& captures;
};
