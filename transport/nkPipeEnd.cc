#include "nkPipeEnd.h"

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
  using Clock = nkTimeout::Clock;
  const Clock::time_point deadline = limit.deadlineFrom(Clock::now());
  auto ready = [&] { return hasNews() || (stopFlag && stopFlag->load(std::memory_order_relaxed)); };
  nkDoorbell& bell = attachment.ownBell();
  nkBellWait wait(&bell, limit < nkTimeout::of(kSpinningIdle) && nkSpinningPays() ? kEndWaitPace : kEndSleepPace);
  while (!wait.sleeping()) {
    if (ready()) return true;
    wait.pause(deadline, ready);
  }
  const Clock::time_point now = Clock::now();
  if (ready()) return true;
  if (now >= deadline) return false;
  return nkSleepOn(bell, deadline - now, ready) != nkBellSleep::TimedOut;
}
