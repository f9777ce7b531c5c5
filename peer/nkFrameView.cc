#include <nkpipe/nkFrameView.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "nkMessagePipe.h"
#include "nkPipeExtensions.h"
#include "nkSharedFrameSession.h"

namespace nkpipe {

std::shared_ptr<const nkFrameSegment> nkSharedFrameSession::segment(std::uint64_t id) {
  if (!current || current->header().id != id)
    current = std::make_shared<const nkFrameSegment>(nkFrameSegment::openReadOnly(id));
  return current;
}

void nkSharedFrameSession::release(const nkFrameGrant& grant) noexcept {
  if (!end) return;
  try {
    nkPipeMessage message(kFrameReleaseKey,
                          nkEncode(nkFrameRelease{token, grant.segmentId, grant.slot, grant.sequence}));
    const auto limit = std::min<std::chrono::milliseconds::rep>(waitLimit.count(), std::numeric_limits<std::uint32_t>::max());
    end->send(message, limit <= 0 ? 0 : static_cast<std::uint32_t>(limit));
  } catch (...) {
    // A release that cannot be sent leaves the slot to the next peer's take-back.
  }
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

void nkFrameView::release() noexcept { loan.reset(); }

}  // namespace nkpipe
