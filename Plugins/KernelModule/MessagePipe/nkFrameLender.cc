/*
 * Serves the frame messages of one pipe end: a request has the host's current frame captured into
 * a free slot of a shared segment and queues a grant naming it, or queues a refusal with its
 * reason. The slot then stays untouched until a release with the same token, segment, slot and
 * sequence frees it. Which slots are lent is recorded in the segment headers alone, so both the
 * limit on lending and the dropping of outgrown segments are worked out from them.
 */
#include "nkFrameLender.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "nkHostFrame.h"
#include "nkPipeExtensions.h"
#include "nkReplyLedger.h"

// A value that does not decode still counts as handled: it is dropped without a reply.
bool nkFrameLender::handle(const std::string& key, const std::string& value) {
  if (key == kFrameRequestKey) {
    if (const auto request = nkDecodeFrameRequest(value)) lend(*request);
    return true;
  }
  if (key == kFrameReleaseKey) {
    if (const auto release = nkDecodeFrameRelease(value)) takeBack(*release);
    return true;
  }
  return false;
}

void nkFrameLender::lend(const nkFrameRequest& request) {
  // This comes before the refusals below, so even a request that gets no frame ends the previous
  // holder's loans.
  if (request.peerToken != holder) {
    takeBackAll();
    holder = request.peerToken;
  }
  const nkHostFrame frame = nkFindHostFrame();
  if (!frame.refusal.empty()) return refuse(request.peerToken, nkNoFrameRefusal(frame.refusal));
  const std::int32_t width = frame.width;
  const std::int32_t height = frame.height;
  if (frame.bytes == 0)
    return refuse(request.peerToken, nkNoFrameRefusal("the render widget's size is " + std::to_string(width) + "x" +
                                                      std::to_string(height)));
  // Checked before the segment is replaced: with two slots lent at an earlier size and two at this
  // one, a fifth frame is refused though the current segment has a free slot.
  if (slotsLent() >= kMostLent) return refuse(request.peerToken, kFrameBusyReason);
  if (!segmentFits(width, height)) {
    retireSegment();
    try {
      segment = nkFrameSegment::create(width, height, kSlots);
    } catch (const std::system_error& error) {
      // The segment is empty now, so the next request tries to make one again.
      return refuse(request.peerToken, error.what());
    }
  }
  nkFrameSegmentHeader& header = segment.writableHeader();
  std::uint32_t slot = nextSlot;
  // With nextSlot 2 and only slot 2 lent, the search wraps to slot 0 and nextSlot becomes 1.
  for (std::uint32_t tried = 0; header.slots[slot].lent; slot = (slot + 1) % kSlots)
    if (++tried == kSlots) return refuse(request.peerToken, kFrameBusyReason);
  nextSlot = (slot + 1) % kSlots;

  frame.widget->captureImage(segment.writableSlot(slot), true);
  nkFrameGrant grant;
  grant.peerToken = request.peerToken;
  grant.segmentId = header.id;
  grant.slot = slot;
  grant.width = width;
  grant.height = height;
  grant.sequence = ++grants;
  grant.frameCounter = ++captures;
  grant.captureNanoseconds = nkMonotonicNanoseconds();
  // Marked lent only after the capture, so a capture that throws leaves the slot free.
  header.slots[slot] = nkFrameSlotState{grant.sequence, grant.frameCounter, grant.captureNanoseconds, 1, 0};
  replies.queueText(kFrameGrantKey, nkEncode(grant));
}

namespace {

std::uint32_t lentSlotsOf(const nkFrameSegment& segment) {
  if (segment.empty()) return 0;
  const nkFrameSegmentHeader& header = segment.header();
  return static_cast<std::uint32_t>(
      std::count_if(header.slots, header.slots + header.slotCount, [](const nkFrameSlotState& state) { return state.lent != 0; }));
}

bool anySlotLent(const nkFrameSegment& segment) { return lentSlotsOf(segment) != 0; }

}  // namespace

std::uint32_t nkFrameLender::slotsLent() const {
  std::uint32_t lent = lentSlotsOf(segment);
  for (const nkFrameSegment& old : retired) lent += lentSlotsOf(old);
  return lent;
}

void nkFrameLender::takeBack(const nkFrameRelease& release) {
  nkFrameSegment* owner = segmentWithId(release.segmentId);
  if (!owner || release.peerToken != holder || release.slot >= kSlots) return;
  nkFrameSlotState& state = owner->writableHeader().slots[release.slot];
  // Sequences are not reused by this lender, so a repeated release of grant 4 cannot free a slot
  // since lent again as grant 7.
  if (state.lent && state.sequence == release.sequence) state.lent = 0;
  retired.erase(std::remove_if(retired.begin(), retired.end(), [](const nkFrameSegment& old) { return !anySlotLent(old); }),
                retired.end());
}

void nkFrameLender::takeBackAll() {
  retired.clear();
  if (segment.empty()) return;
  for (nkFrameSlotState& state : segment.writableHeader().slots) state.lent = 0;
}

void nkFrameLender::peerGone() {
  retired.clear();
  segment = nkFrameSegment();
  holder = 0;
}

void nkFrameLender::retireSegment() {
  if (!segment.empty() && anySlotLent(segment)) retired.push_back(std::move(segment));
  // Gone before the new one is made, so that its room in /dev/shm is free for it.
  segment = nkFrameSegment();
}

// The pointer may point into `retired`, so it must not be used after that vector changes.
nkFrameSegment* nkFrameLender::segmentWithId(std::uint64_t id) {
  if (!segment.empty() && segment.header().id == id) return &segment;
  for (nkFrameSegment& old : retired)
    if (old.header().id == id) return &old;
  return nullptr;
}

bool nkFrameLender::segmentFits(std::int32_t width, std::int32_t height) const {
  return !segment.empty() && segment.header().width == width && segment.header().height == height;
}

void nkFrameLender::refuse(std::uint64_t peerToken, std::string_view reason) {
  replies.queueText(kFrameRefusedKey, nkEncode(nkFrameRefusal{peerToken, std::string(reason)}));
}
