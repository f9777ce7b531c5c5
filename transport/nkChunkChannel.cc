#include "nkChunkChannel.h"

#include <algorithm>
#include <array>
#include <thread>

#include "nkPipeAttachment.h"
#include "nkPipeMessage.h"
#include "nkQueueGauge.h"

namespace {

// How often a wait looks whether the other side still lives and moves: soon while it
// is young, then, asleep on a bell that rings, at longer intervals (a dead end of ours
// rings nothing, and is found by such a look).
constexpr std::chrono::milliseconds kLivenessInterval(5);
constexpr std::chrono::milliseconds kSleepingLookInterval(50);
// How many spins of a wait may pass without looking at the clock and the stop flag.
constexpr std::uint32_t kSpinsPerCheck = 1024;

// A wait for the rest of a streaming message sleeps until this many chunks (or the
// room for them) are there, or the message's last chunk came: one wake-up per batch
// instead of one per chunk, and a quarter of the queue is still ahead of the side
// that works while the other wakes.
constexpr std::uint32_t kStreamBatch = static_cast<std::uint32_t>(kQueueDepth / 4);
constexpr nkBellWant kRoomForABatch = nkBellWant::roomBelow(kQueueDepth - kStreamBatch);

// The chunks a batch for the rest of `message` asks for: a quarter of the queue, or
// what the message still has to come when that is less.
nkBellWant chunksForABatch(const nkPipeMessage& message) {
  const std::uint64_t received = message.receivedBytes();
  const std::uint64_t left = message.size > received ? message.size - received : 0;
  const std::uint64_t chunks = (left + kChunkContentCapacity - 1) / kChunkContentCapacity;
  return nkBellWant::chunksQueued(static_cast<std::uint32_t>(std::clamp<std::uint64_t>(chunks, 1, kStreamBatch)));
}

// What a sleep waits for on a queue whose gauge is blind: any move, since no count
// could tell a batch.
nkBellWant wantOn(const nkQueueGauge& gauge, nkBellWant batch) { return gauge.blind() ? nkBellWant::anyMove() : batch; }

}  // namespace

// The pace of one move while no chunk can move: it waits on while the other side
// shows progress within the patience, until the deadline. A move that starts with
// the other side as unmoved as the last one left it does not wait.
class nkChunkChannel::MovePace {
 public:
  using Clock = nkTimeout::Clock;

  MovePace(const nkMoveBudget& budget, const nkQueueGauge& gauge, nkBellWant batch, StallMark& mark,
           nkPipeAttachment& attachment)
      : budget(budget), gauge(gauge), want(wantOn(gauge, batch)), mark(mark), attachment(attachment),
        seen(gauge.count()), waits(!(mark.set && mark.count == seen)), lastProgress(Clock::now()) {
    mark.set = false;
    pace.wants(want);
  }

  // After a chunk moved: true while the deadline leaves room for another. The clock
  // is read after the first chunk (so a move whose deadline has passed moves one) and
  // then every few chunks, a few microseconds apart while chunks move.
  bool moved() {
    pace.progressed();
    yields = 0;
    waits = true;
    blocked = false;
    if (++movedUnclocked < kChunksPerClockReading) return true;
    movedUnclocked = 0;
    lastProgress = Clock::now();
    return lastProgress < budget.deadline;
  }

  // No chunk could move and the queue's count is `count` at `now`: true to pause and
  // try again.
  bool waitOn(std::uint64_t count, Clock::time_point now) {
    blocked = true;
    if (count != seen) {
      seen = count;
      waits = true;
      lastProgress = now;
      pace.progressed();
      yields = 0;
    }
    return waits && !outOfPatience(now) && now < budget.deadline;
  }

  // What its sleeps wait for, from now on.
  void wants(nkBellWant batch) {
    want = wantOn(gauge, batch);
    pace.wants(want);
  }

  // Whether to try the queue: at once while chunks move; once a try found it full (or
  // empty), while spinning only when a batch is there, so that the side that works
  // moves it without meeting this one at the queue's lock for every chunk. Asleep,
  // every wake-up tries.
  bool worthATry() const { return !blocked || pace.settled() || !want.batch() || want.metAt(gauge.count()); }

  // Whether the other side has not moved for so long that a look at it is due.
  bool lookDue(Clock::time_point now) const { return now - lastProgress >= kLivenessInterval; }

  // The move ends without the chunk it waited for: marked when for want of progress.
  void ended(Clock::time_point now) {
    if (outOfPatience(now)) mark = {true, seen};
  }

  // Past the spin it yields a while, since a side that keeps pace but lost its core for
  // a moment is back within those (a move that slept at once made frames a tenth
  // slower), then sleeps on this side's bell while an end of ours is on the other side
  // (asked once per move, at its first sleep), so that a chunk the other side moves
  // wakes it at once.
  void pause() {
    if (pace.settled() && yields < kYieldsBeforeSleep) {
      ++yields;
      return std::this_thread::yield();
    }
    if (pace.settled() && !askedWhoRings) {
      askedWhoRings = true;
      pace.sleepsOn(attachment.otherSideLockHeld() ? &attachment.ownBell() : nullptr);
    }
    pace.pause(std::min(budget.deadline, lastProgress + budget.patience), [&] {
      const std::uint64_t count = gauge.count();
      return want.batch() ? want.metAt(count) : count != seen;
    });
  }

 private:
  bool outOfPatience(Clock::time_point now) const { return !waits || now - lastProgress >= budget.patience; }

  static constexpr std::uint32_t kChunksPerClockReading = 8;
  static constexpr int kYieldsBeforeSleep = 64;

  const nkMoveBudget& budget;
  const nkQueueGauge& gauge;
  nkBellWant want;
  StallMark& mark;
  nkPipeAttachment& attachment;
  int yields = 0;
  bool blocked = false;
  std::uint64_t seen;
  bool waits;
  Clock::time_point lastProgress;
  std::uint32_t movedUnclocked = kChunksPerClockReading - 1;
  nkWaitPace pace{nkWaitPace::Stage::Streaming};
  bool askedWhoRings = false;
};

bool nkChunkChannel::movedSinceStall() const {
  return (sendStall.set && attachment.sending().gauge().count() != sendStall.count) ||
         (receiveStall.set && attachment.receiving().gauge().count() != receiveStall.count);
}

// At most once per interval across moves: a stopped peer's every poll must not cost
// a look.
bool nkChunkChannel::goneAtMoveLook(nkChannelWatch& watch, nkTimeout::Clock::time_point now) {
  if (now < nextMoveLook) return false;
  nextMoveLook = now + kLivenessInterval;
  return watch.goneAtLook();
}

// Polls `tryOnce` until it succeeds, or the chunk's deadline passes, the watch says
// the other side is gone, the other side makes no progress for the stall limit, or
// the stop flag is raised. The first try costs no clock and no system call, and the
// checks run only once the pace has settled. While spinning it tries only when
// `likely` (a look at the queue's gauge) says a try may succeed and what `want` asks
// for is there (a batch, for the rest of a message), and it tells the pace
// whenever the gauge shows the other side moving chunks: a side that keeps pace never
// sleeps, and its looks leave the queue's lock to the side that is working. Asleep,
// it wakes at a ring, at its next look or deadline, or when its stop flag or a glance
// at the other side (checked as the sleep begins) says so.
template <class Likely, class TryOnce>
nkWaitEnd nkChunkChannel::waitFor(nkTimeout timeout, nkWaitPace::Stage stage, nkBellWant want,
                                  const nkQueueGauge& gauge, nkChannelWatch& watch, Likely likely, TryOnce tryOnce) {
  if (likely() && tryOnce()) {
    quiet = {};
    return nkWaitEnd::Completed;
  }
  using Clock = nkTimeout::Clock;
  bool clockStarted = false;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point nextCheck = Clock::time_point::max();
  Clock::time_point lastProgress{};
  // Counted at the first check, not here: most waits end before then.
  bool counted = false;
  std::uint64_t sendCount = 0;
  std::uint64_t receiveCount = 0;
  std::uint64_t gaugeSeen = gauge.count();
  std::uint32_t spinsUnchecked = 0;
  const nkQueueGauge& sendingGauge = attachment.sending().gauge();
  const nkQueueGauge& receivingGauge = attachment.receiving().gauge();
  const bool goesOn =
      quiet.set && sendingGauge.count() == quiet.sending && receivingGauge.count() == quiet.receiving;
  nkWaitPace pace(stage, goesOn ? quiet.step : std::chrono::nanoseconds(0));
  auto ended = [&](nkWaitEnd end) {
    quiet = end == nkWaitEnd::Deadline ? QuietMark{true, sendingGauge.count(), receivingGauge.count(), pace.step()}
                                       : QuietMark{};
    return end;
  };
  want = wantOn(gauge, want);
  pace.wants(want);
  // Whether the other side rings: an end of ours holds its side's lock. Asked when the
  // clock starts and at every look, since ends come and go.
  auto lookWhoRings = [&] { pace.sleepsOn(attachment.otherSideLockHeld() ? &attachment.ownBell() : nullptr); };
  auto startClock = [&](Clock::time_point now) {
    clockStarted = true;
    deadline = timeout.deadlineFrom(now);
    nextCheck = now + (pace.settled() ? kSleepingLookInterval : kLivenessInterval);
    lastProgress = now;
    lookWhoRings();
  };
  // A batch is what wakes the wait, not a single chunk that a try would take.
  auto moved = [&] {
    const std::uint64_t count = gauge.count();
    return want.batch() ? want.metAt(count) : count != gaugeSeen || likely();
  };
  auto ready = [&] {
    return moved() || (stopFlag && stopFlag->load(std::memory_order_relaxed)) || watch.leftAtGlance();
  };
  for (;;) {
    // A sleep needs its wake-up time and whom to sleep on before it begins.
    if (pace.settled() && !clockStarted) startClock(Clock::now());
    // Unrung sleeps are short steps already: a look waits for the step that passes it,
    // instead of cutting one short and adding a wake-up.
    pace.pause(pace.rung() ? std::min(deadline, nextCheck) : deadline, ready);
    const std::uint64_t gaugeNow = gauge.count();
    if (gaugeNow != gaugeSeen) {
      gaugeSeen = gaugeNow;
      pace.progressed();
    }
    if (watch.leftAtGlance()) return ended(nkWaitEnd::OtherSideGone);
    // Past the spinning every pause is a sleep, beside which a try costs little; so a
    // count that reads wrong costs speed, never a message. A held lock is never tried:
    // a holder that is stopped would keep the try, and with it every check below,
    // waiting in the kernel.
    // While spinning for the rest of a message, only a batch is worth a try, so that
    // the side that works moves it without meeting this one at the lock every chunk.
    const bool worthATry =
        pace.settled() ? !gauge.lockHeld() : (!want.batch() || want.metAt(gauge.count())) && likely();
    if (worthATry && tryOnce()) return ended(nkWaitEnd::Completed);
    // A gauge that keeps moving keeps the wait spinning; the checks still come.
    if (!pace.settled() && ++spinsUnchecked < kSpinsPerCheck) continue;
    spinsUnchecked = 0;
    if (stopFlag && stopFlag->load(std::memory_order_relaxed)) return ended(nkWaitEnd::Stopped);
    const Clock::time_point now = Clock::now();
    if (!clockStarted) startClock(now);
    if (now >= deadline) return ended(nkWaitEnd::Deadline);
    if (now < nextCheck) continue;
    nextCheck = now + (pace.settled() ? kSleepingLookInterval : kLivenessInterval);
    if (watch.goneAtLook()) return ended(nkWaitEnd::OtherSideGone);
    lookWhoRings();
    const std::uint64_t sent = attachment.sending().count();
    const std::uint64_t received = attachment.receiving().count();
    if (!counted || sent != sendCount || received != receiveCount) {
      counted = true;
      sendCount = sent;
      receiveCount = received;
      lastProgress = now;
    } else if (stallLimit.passedAfter(now - lastProgress)) {
      return ended(nkWaitEnd::Stalled);
    }
  }
}

nkWaitEnd nkChunkChannel::send(nkPipeMessage& message, nkTimeout perChunk, nkChannelWatch& watch) {
  if (!message.encodable()) return nkWaitEnd::Dropped;
  // Borrowed from the attachment by reference: a queue that changes places under a
  // wait is the one tried next.
  nkPipeQueue& queue = attachment.sending();
  std::array<std::uint8_t, kQueueMessageSize> buffer{};
  for (std::uint64_t chunk = 1;; ++chunk) {
    const bool streaming = chunk > 1;
    const nkWaitPace::Stage stage = streaming ? nkWaitPace::Stage::Streaming : nkWaitPace::Stage::FirstChunk;
    nkChunkInPlace inPlace = nkChunkInPlace::toSend(message);
    const std::uint8_t* bytes = inPlace.chunk() ? inPlace.chunk() : buffer.data();
    bool complete = !inPlace.chunk() && message.writeChunk(buffer.data());
    const nkWaitEnd end = waitFor(perChunk, stage, streaming ? kRoomForABatch : nkBellWant::anyMove(), queue.gauge(),
                                  watch, [&] { return queue.gauge().roomLikely(); },
                                  [&] { return queue.trySend(bytes); });
    // Counted whether or not the queue took it, like a chunk written into the buffer.
    if (inPlace.chunk()) complete = inPlace.written();
    if (end != nkWaitEnd::Completed || complete) return end;
    if (watch.leftAfterChunk(chunk)) return nkWaitEnd::OtherSideGone;
  }
}

nkWaitEnd nkChunkChannel::receive(nkPipeMessage& message, nkTimeout perChunk, nkChannelWatch& watch) {
  nkPipeQueue& queue = attachment.receiving();
  std::array<std::uint8_t, kQueueMessageSize> buffer{};
  for (;;) {
    const bool streaming = message.cursor != nullptr;
    const nkWaitPace::Stage stage = streaming ? nkWaitPace::Stage::Streaming : nkWaitPace::Stage::FirstChunk;
    nkChunkInPlace inPlace = nkChunkInPlace::toReceive(message);
    std::uint8_t* into = inPlace.chunk() ? inPlace.chunk() : buffer.data();
    const nkWaitEnd end = waitFor(perChunk, stage, streaming ? chunksForABatch(message) : nkBellWant::anyMove(),
                                  queue.gauge(), watch, [&] { return queue.gauge().messageLikely(); },
                                  [&] { return queue.tryReceive(into); });
    if (end != nkWaitEnd::Completed) return end;
    watch.tookChunk(message.cursor == nullptr);
    if (inPlace.chunk() ? inPlace.taken() : message.readChunk(buffer.data())) return nkWaitEnd::Completed;
    // Only the rest of a message that has begun is worth waiting for.
    if (!message.cursor && queue.count() == 0) return nkWaitEnd::Dropped;
  }
}

nkMoveResult nkChunkChannel::sendSome(nkOutgoingMessage& out, const nkMoveBudget& budget, nkChannelWatch& watch) {
  nkPipeMessage& message = out.message;
  // A move is no step of an earlier wait: the wait after it begins afresh.
  quiet = {};
  if (!message.encodable()) return {nkMoveEnd::Refused, 0};
  nkPipeQueue& queue = attachment.sending();
  if (out.fresh()) {
    out.chunk.fill(0);
    sendStall = {};
  }
  MovePace pace(budget, queue.gauge(), kRoomForABatch, sendStall, attachment);
  nkMoveResult result{nkMoveEnd::Unfinished, 0};
  for (;;) {
    // A chunk in the buffer goes first; the next one goes in place where it can.
    nkChunkInPlace inPlace = out.chunkWritten ? nkChunkInPlace() : nkChunkInPlace::toSend(message);
    if (!inPlace.chunk() && !out.chunkWritten) {
      out.chunkIsLast = message.writeChunk(out.chunk.data());
      out.chunkWritten = true;
    }
    const std::uint8_t* bytes = inPlace.chunk() ? inPlace.chunk() : out.chunk.data();
    if (pace.worthATry() && queue.gauge().roomLikely() && queue.trySend(bytes)) {
      const bool last = inPlace.chunk() ? inPlace.written() : out.chunkIsLast;
      out.chunkWritten = false;
      ++out.chunksSent;
      ++result.chunks;
      if (last) return {nkMoveEnd::Completed, result.chunks};
      if (watch.leftAfterChunk(out.chunksSent)) return {nkMoveEnd::OtherSideGone, result.chunks};
      if (!pace.moved()) return result;
      continue;
    }
    const auto now = nkTimeout::Clock::now();
    if (watch.leftAtGlance()) return {nkMoveEnd::OtherSideGone, result.chunks};
    const bool waits = pace.waitOn(queue.gauge().count(), now);
    if ((!waits || pace.lookDue(now)) && goneAtMoveLook(watch, now)) return {nkMoveEnd::OtherSideGone, result.chunks};
    if (!waits) {
      pace.ended(now);
      return result;
    }
    pace.pause();
  }
}

nkMoveResult nkChunkChannel::receiveSome(nkPipeMessage& message, const nkMoveBudget& budget, nkChannelWatch& watch) {
  quiet = {};
  nkPipeQueue& queue = attachment.receiving();
  // Only the rest of a message that has begun is worth waiting for.
  if (!message.cursor) receiveStall = {};
  std::array<std::uint8_t, kQueueMessageSize> buffer{};
  MovePace pace(budget, queue.gauge(), chunksForABatch(message), receiveStall, attachment);
  nkMoveResult result{nkMoveEnd::Unfinished, 0};
  for (;;) {
    nkChunkInPlace inPlace = nkChunkInPlace::toReceive(message);
    if (pace.worthATry() && queue.gauge().messageLikely() &&
        queue.tryReceive(inPlace.chunk() ? inPlace.chunk() : buffer.data())) {
      ++result.chunks;
      watch.tookChunk(message.cursor == nullptr);
      if (inPlace.chunk() ? inPlace.taken() : message.readChunk(buffer.data()))
        return {nkMoveEnd::Completed, result.chunks};
      if (!message.cursor && queue.count() == 0) return {nkMoveEnd::Nothing, result.chunks};
      if (!pace.moved()) return result;
      continue;
    }
    if (!message.cursor && queue.count() == 0) return {nkMoveEnd::Nothing, result.chunks};
    const auto now = nkTimeout::Clock::now();
    const bool waits = pace.waitOn(queue.gauge().count(), now);
    if ((!waits || pace.lookDue(now)) && goneAtMoveLook(watch, now)) {
      message.abandon();
      return {nkMoveEnd::OtherSideGone, result.chunks};
    }
    if (!waits) {
      pace.ended(now);
      return result;
    }
    pace.wants(chunksForABatch(message));
    pace.pause();
  }
}
