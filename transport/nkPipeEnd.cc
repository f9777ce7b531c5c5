#include "nkPipeEnd.h"

#include <algorithm>
#include <array>

#include "nkBellGroup.h"
#include "nkDoorbell.h"
#include "nkPipeError.h"

namespace {

// An idle loop's sleep shorter than this follows its last work closely, and spins
// first; a longer one comes after a while of nothing, when a message is unlikely to
// come within a spin.
constexpr std::chrono::microseconds kSpinningIdle(1000);

}  // namespace

void nkPipeEnd::attach() {
  if (attachment.attached()) nkFailPipe(nkPipeErrc::alreadyOpen, "pipe " + pipeName + " is open already");
  nkAttachRules asked = rules();
  asked.patience = openPatience;
  asked.stop = stopFlag;
  asked.features = ownFeatures;
  nkAttachFindings findings;
  attachment = nkPipeAttachment::attach(pipeName, identity, asked, findings);
  attached(findings);
}

void nkPipeEnd::setStopFlag(const std::atomic<bool>* flag) {
  stopFlag = flag;
  channel.setStopFlag(flag);
}

void nkPipeEnd::advertise(std::uint64_t features) {
  ownFeatures = features;
  if (attachment.usable()) attachment.publishFeatures(features);
}

std::uint64_t nkPipeEnd::advertisedFeatures() const {
  return attachment.attached() ? attachment.advertisedFeatures() : 0;
}

// Lock-free first, and never by taking a lock that a live process holds (a stopped one
// would keep it for ever).
std::uint64_t nkPipeEnd::pendingMessages() {
  nkPipeQueue& queue = attachment.receiving();
  const std::uint64_t seen = queue.gauge().count();
  if (seen == 0) return reportsNothing(0);
  if (queue.gauge().lockHeld()) return reportsNothing(seen, &queue.gauge());
  return queue.lockedCount();
}

bool nkPipeEnd::hasNews() {
  const nkQueueGauge& gauge = attachment.receiving().gauge();
  return gauge.count() != idleCount || (idleBlocker && !idleBlocker->lockHeld()) || channel.movedSinceStall() ||
         newsAtGlance();
}

bool nkPipeEnd::awaitActivity(nkTimeout limit) {
  nkPipeEnd* const self = this;
  return awaitActivityOfAny(&self, 1, limit, stopFlag);
}

// A short spin first, as a wait of the chunk channel does: a host whose last update
// worked is likely to get the next request within microseconds, which a sleep would
// add a wake-up's latency to. Then one sleep on every end's bell.
bool nkPipeEnd::awaitActivityOfAny(nkPipeEnd* const* ends, std::size_t count, nkTimeout limit,
                                   const std::atomic<bool>* stop) {
  using Clock = nkTimeout::Clock;
  const Clock::time_point deadline = limit.deadlineFrom(Clock::now());
  count = std::min(count, kMaxBellsInGroup);
  std::array<nkDoorbell*, kMaxBellsInGroup> bells;
  for (std::size_t i = 0; i < count; ++i) bells[i] = &ends[i]->attachment.ownBell();
  auto ready = [&] {
    for (std::size_t i = 0; i < count; ++i)
      if (ends[i]->hasNews()) return true;
    return stop && stop->load(std::memory_order_relaxed);
  };
  nkBellWait spin(nullptr, limit < nkTimeout::of(kSpinningIdle) && nkSpinningPays() ? kEndWaitPace : kEndSleepPace);
  while (!spin.sleeping()) {
    if (ready()) return true;
    spin.pause(deadline, ready);
  }
  for (;;) {
    if (ready()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    const nkBellSleep slept = count == 1 ? nkSleepOn(*bells[0], deadline - now, ready)
                                         : nkSleepOnAny(bells.data(), count, deadline - now, ready);
    if (slept != nkBellSleep::TimedOut) return true;
  }
}
