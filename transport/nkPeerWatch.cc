#include "nkPeerWatch.h"

#include <algorithm>
#include <vector>

#include "nkPipeError.h"

namespace {

// How often an idle host's polls sweep dead ends and look at its peer, and how many
// polls share one clock reading.
constexpr std::chrono::milliseconds kIdleLookInterval(1);
// How often a look sweeps dead ends of ours at most.
constexpr std::chrono::microseconds kSweepInterval(1000);
constexpr std::uint32_t kIdlePollsPerClockReading = 8;
// How often a host looks whether its objects are still the ones at their names.
constexpr std::chrono::milliseconds kObjectsLookInterval(100);
// How often an idle host reads the maps of the processes that mapped its control block
// at its last look, while ends beyond ours are counted; and the bounds of the pause
// before it looks again for mappings the maps could not place.
constexpr std::chrono::milliseconds kMappersInterval(100);
constexpr std::chrono::milliseconds kLongestUnplacedInterval(5000);

}  // namespace

void nkPeerWatch::start(const nkAttachFindings& findings) {
  forget();
  watchedPeer = attachment.secondarySide() ? 0 : findings.idSeen;
}

// A request is looked at as it is polled, once it came and before its reply: a sweep
// asks the kernel about every end's lock, so only the first of those looks sweeps.
// A peer that dies meanwhile is still found by its lock at the next sweep, and one
// that leaves or comes changes "id", which every look reads.
bool nkPeerWatch::sweepDue() {
  if (attachment.secondarySide()) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextSweep) return false;
  nextSweep = now + kSweepInterval;
  return true;
}

bool nkPeerWatch::look() {
  // Counted before "id" is read: a new peer writes its "id" before it sends.
  const std::uint64_t waiting = attachment.receiving().count();
  if (!sweepDue()) return tookChange(waiting);
  bool tookPrimarySide = false;
  // An end that stops while it holds "mutex" must not stop the host: the dead ends
  // are swept at a later look.
  const nkMutexLook swept = attachment.underMutex([&] {
    const bool alone = attachment.sweepDeadEnds();
    // Both queues are drained there; a lock that a live process holds puts that off.
    if (attachment.secondarySide() && alone && !attachment.receiving().gauge().lockHeld() &&
        !attachment.sending().gauge().lockHeld()) {
      attachment.becomePrimarySide();
      tookPrimarySide = true;
    }
  });
  if (swept == nkMutexLook::Lost)
    nkFailPipe(nkPipeErrc::lockLost, "pipe " + attachment.name() +
                                         ": a process died holding its \"mutex\", which no end can take again");
  if (tookPrimarySide) {
    forget();
    return false;
  }
  return tookChange(waiting);
}

bool nkPeerWatch::tookChange(std::uint64_t waiting) {
  if (attachment.secondarySide()) return false;
  const std::uint64_t peer = attachment.currentPeer();
  const bool changed = peer != watchedPeer;
  // The drain below would wait for ever on a queue whose lock a live process holds (one
  // stopped inside a queue operation): the change is taken at a later look, and until
  // then nothing is received.
  changeWaits = changed && attachment.sending().gauge().lockHeld();
  if (changeWaits) return false;
  // What was there at the last look is the old peer's; the rest is taken for the
  // peer seen now.
  if (changed) staleChunks = attributedChunks;
  attributedChunks = waiting;
  if (!changed) return false;
  // Its requests stay: a script sent just before a peer left is still its to run.
  attachment.sending().drain();
  watchedPeer = peer;
  evidence.forget();
  return true;
}

bool nkPeerWatch::mayReply() { return !peerLeft() && watchedPeer == askingPeer && askingPeer != 0; }

void nkPeerWatch::tookChunk(bool firstOfMessage) {
  const bool fromPeerThatLeft = staleChunks > 0;
  if (fromPeerThatLeft) --staleChunks;
  const bool fromWatchedPeer = attributedChunks > 0;
  if (fromWatchedPeer) --attributedChunks;
  if (firstOfMessage) messageSender = fromPeerThatLeft ? 0 : fromWatchedPeer ? watchedPeer : kSenderUnknown;
}

void nkPeerWatch::tookMessage() {
  look();
  askingPeer = messageSender == kSenderUnknown || messageSender == watchedPeer ? watchedPeer : 0;
  messageSender = kSenderUnknown;
}

// A new "id" is seen at once (one load); the sweep of dead ends, which takes "mutex"
// and asks the kernel about locks, runs at most once per interval.
bool nkPeerWatch::idleLookDue() {
  if (!attachment.secondarySide() && idChanged()) return true;
  if (++idlePolls % kIdlePollsPerClockReading != 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextIdleLook) return false;
  nextIdleLook = now + kIdleLookInterval;
  return true;
}

// A queue whose lock's holder died can never be used again, and an idle host would
// not use its reply queue to find out. An end that removes an object of the pipe and
// makes it again at its name (an open that clears what it finds) leaves the host
// serving objects nobody else uses.
void nkPeerWatch::checkObjects() {
  for (nkPipeQueue* queue : {&attachment.receiving(), &attachment.sending()}) {
    if (queue->gauge().lockLost())
      nkFailPipe(nkPipeErrc::lockLost, "pipe " + attachment.name() + ": a process died holding the lock of queue " +
                                           queue->name() + ", which no end can take again");
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < nextObjectsLook) return;
  nextObjectsLook = now + kObjectsLookInterval;
  attachment.checkObjectsAtNames();
}

bool nkPeerWatch::lookAtMappersWhenDue() {
  if (!attachment.countsBeyondOurs()) {
    mappersSeen = false;
    return false;
  }
  bool due = !mappersSeen || attachment.counted() != refAtMappersLook || attachment.currentPeer() != idAtMappersLook;
  if (!due) {
    const auto now = std::chrono::steady_clock::now();
    due = now >= nextMappersLook && (mappers.empty() || !attachment.mappedByAnyOf(mappers));
    if (!due && now >= nextMappersLook) nextMappersLook = now + kMappersInterval;
  }
  return due && forgetEndsNobodyMaps();
}

bool nkPeerWatch::forgetEndsNobodyMaps() {
  nkObjectUse use = nkObjectUse::Unknown;
  // Under "mutex", so that no end counts itself in or out while the look decides.
  const nkMutexLook looked = attachment.underMutex([&] {
    use = attachment.othersMapping(&mappers);
    if (use == nkObjectUse::Unused) attachment.forgetUnmappedEnds();
  });
  if (looked == nkMutexLook::Lost)
    nkFailPipe(nkPipeErrc::lockLost, "pipe " + attachment.name() +
                                         ": a process died holding its \"mutex\", which no end can take again");
  if (looked == nkMutexLook::Busy) {
    mappersSeen = false;
    return false;
  }
  mappersSeen = true;
  refAtMappersLook = attachment.counted();
  idAtMappersLook = attachment.currentPeer();
  const auto now = std::chrono::steady_clock::now();
  if (use == nkObjectUse::InUse && mappers.empty()) {
    // Mappings the maps could not place: a process ending (its memory still going) or
    // out of their sight.
    unplacedInterval = std::min(std::max(2 * unplacedInterval, kMappersInterval), kLongestUnplacedInterval);
    nextMappersLook = now + unplacedInterval;
  } else {
    unplacedInterval = std::chrono::milliseconds(0);
    // While some maps cannot be read, only an end coming or going calls for another look.
    nextMappersLook = use == nkObjectUse::Unknown ? std::chrono::steady_clock::time_point::max() : now + kMappersInterval;
  }
  if (use != nkObjectUse::Unused) return false;
  // The queues were emptied with them.
  attributedChunks = 0;
  staleChunks = 0;
  return true;
}

// What a host knew of the peer it served and of the chunks it queued.
void nkPeerWatch::forget() {
  watchedPeer = 0;
  askingPeer = 0;
  attributedChunks = 0;
  staleChunks = 0;
  messageSender = kSenderUnknown;
  evidence.forget();
  changeWaits = false;
}
