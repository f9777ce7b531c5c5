/*
 * Hands out views of frames that lie in memory shared with the host, and returns their slots. A
 * session maps the host's segment read-only and reuses that mapping from grant to grant; each loan
 * holds a reference to the mapping it reads. A view only forwards to its loan, so dropping the
 * loan empties the view. Keeping the pixels swaps private memory into the mapping, which the
 * session must then remember.
 */
#include <nkpipe/nkFrameView.h>
#include <nkpipe/nkPeerError.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "nkMessagePipe.h"
#include "nkPipeExtensions.h"
#include "nkPrivatePages.h"
#include "nkSharedFrameSession.h"

namespace nkpipe {

std::shared_ptr<const nkFrameSegment> nkSharedFrameSession::segment(const nkFrameGrant& grant) {
  // A slot replaced by a private copy no longer shows the host's frames: with replacedSlots 0b100,
  // slot 2 gives 4 >> 2 & 1 = 1 and forces a new mapping. The range test comes first to bound the
  // shift.
  const bool shows = current && current->header().id == grant.segmentId &&
                     (grant.slot >= kMaxFrameSlots || (replacedSlots >> grant.slot & 1u) == 0);
  if (!shows) {
    current = std::make_shared<const nkFrameSegment>(nkFrameSegment::openReadOnly(grant.segmentId));
    // Cleared only after the open succeeded; if that throws, the old mapping and its bits still
    // match.
    replacedSlots = 0;
  }
  return current;
}

void nkSharedFrameSession::slotReplaced(const nkFrameSegment& mapping, std::uint32_t slot) {
  // The bits describe the current mapping alone, so a loan on an older one changes nothing.
  if (current.get() == &mapping) replacedSlots |= 1u << slot;
}

void nkSharedFrameSession::release(const nkFrameGrant& grant) noexcept {
  if (!end) return;
  try {
    std::string value = nkEncode(nkFrameRelease{token, grant.segmentId, grant.slot, grant.sequence});
    // Behind one that found the queue full, it would most likely wait in vain too.
    if (owed.empty()) {
      // A waitLimit of 0 sets no limit, so it must stay out of the minimum, which would pick it.
      const std::chrono::milliseconds patience =
          waitLimit.count() > 0 ? std::min(waitLimit, kReleasePatience) : kReleasePatience;
      nkPipeMessage message(kFrameReleaseKey, value);
      if (end->send(message, static_cast<std::uint32_t>(patience.count()))) return;
      if (end->lastWaitEnd() == nkWaitEnd::OtherSideGone) return;
    }
    owed.push_back(std::move(value));
  } catch (...) {
    // Lost: the host takes the slot back once this peer has left.
  }
}

void nkFrameLoan::keep() {
  if (!lent) return;
  // This may throw, so it comes before any state changes; the release comes last, since the host
  // may then overwrite the slot.
  nkReplaceWithPrivateCopy(segment->slot(grant.slot), segment->header().slotStride);
  session->slotReplaced(*segment, grant.slot);
  lent = false;
  session->release(grant);
}

nkFrameView::nkFrameView() noexcept = default;
nkFrameView::nkFrameView(std::unique_ptr<nkFrameLoan> lent) noexcept : loan(std::move(lent)) {}
nkFrameView::~nkFrameView() = default;
nkFrameView::nkFrameView(nkFrameView&& other) noexcept = default;
nkFrameView& nkFrameView::operator=(nkFrameView&& other) noexcept = default;

std::int32_t nkFrameView::width() const { return loan ? loan->grant.width : 0; }
std::int32_t nkFrameView::height() const { return loan ? loan->grant.height : 0; }
const std::uint8_t* nkFrameView::pixels() const { return loan ? loan->segment->slot(loan->grant.slot) : nullptr; }
std::size_t nkFrameView::byteCount() const { return loan ? loan->segment->header().slotBytes : 0; }
std::uint64_t nkFrameView::sequence() const { return loan ? loan->grant.sequence : 0; }
std::uint64_t nkFrameView::frameCounter() const { return loan ? loan->grant.frameCounter : 0; }
std::uint64_t nkFrameView::captureNanoseconds() const { return loan ? loan->grant.captureNanoseconds : 0; }

bool nkFrameView::lent() const { return loan && loan->lent; }

void nkFrameView::release() noexcept { loan.reset(); }

void nkFrameView::releaseKeepingPixels() {
  if (!loan) return;
  try {
    loan->keep();
  } catch (const std::system_error& error) {
    throw nkPeerError(nkPeerError::Kind::OutOfResources,
                      "cannot keep the pixels of frame " + std::to_string(loan->grant.sequence) +
                          " in this process's memory: " + error.what());
  }
}

}  // namespace nkpipe
