#include <nkpipe/nkFrameView.h>

#include <algorithm>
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
    std::string value = nkEncode(nkFrameRelease{token, grant.segmentId, grant.slot, grant.sequence});
    // Behind one that found the queue full, it would most likely wait in vain too.
    if (owed.empty()) {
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
