#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "nkDoorbell.h"
#include "nkPipeEndTypes.h"
#include "nkPipeMove.h"
#include "nkTimeout.h"

class nkPipeAttachment;
class nkQueueGauge;
struct nkPipeMessage;

// What a wait of the channel asks of the end that uses it, beside the queues: whether
// the other side is still there. The channel knows nothing of roles; an end says
// through these what its role makes of the other side.
class nkChannelWatch {
 public:
  // Between two tries of a wait, and after each chunk sent: a cheap look (a load or
  // two). True: the other side left, the wait ends (OtherSideGone).
  virtual bool leftAtGlance() { return false; }
  // Every few milliseconds of a wait: a full look. True: the other side is gone.
  virtual bool goneAtLook() = 0;
  // After chunk number `sent` (from 1) of a message went into the queue, before the
  // next is written. True: the rest is not sent (OtherSideGone).
  virtual bool leftAfterChunk(std::uint64_t sent) {
    static_cast<void>(sent);
    return false;
  }
  // Once a chunk was taken from the receive queue; `first`: no message was in progress.
  virtual void tookChunk(bool first) { static_cast<void>(first); }

 protected:
  ~nkChannelWatch() = default;
};

// How the channel's wait passes the time between two tries: the one seam where the
// manner of waiting is chosen. It spins briefly, then sleeps (nkDoorbell.h): on this
// side's bell while the other side is an end of ours, which rings it after every
// chunk it moves, in bounded steps while it knows only the wire. `progressed` is told
// when the other side moved a chunk, and `settled` says when the spinning is over, so
// that clocks and looks cost little beside each pause. A wait that goes on where one
// that saw nothing to its deadline left off (a caller's step of a long wait) sleeps at
// once, at the step that one had reached: the steps of one long wait wake it no more
// often than one wait would.
class nkWaitPace {
 public:
  enum class Stage { FirstChunk, Streaming };
  // `resumedStep`: the step an earlier wait reached, which this one goes on from; zero
  // for a wait of its own.
  explicit nkWaitPace(Stage stage, std::chrono::nanoseconds resumedStep = std::chrono::nanoseconds(0))
      : bell(nullptr, resumedStep.count() > 0 ? kEndSleepPace : paceOf(stage)) {
    if (resumedStep.count() > 0) bell.resumeAsleepAt(resumedStep);
  }
  // Until `wakeBy` at the latest, and not at all once `ready` holds.
  template <class Ready>
  void pause(nkTimeout::Clock::time_point wakeBy, Ready&& ready) {
    bell.pause(wakeBy, ready);
  }
  // What a sleep on the bell waits for (any move unless told).
  void wants(nkBellWant want) { bell.wants(want); }
  void progressed() { bell.reset(); }
  bool settled() const { return bell.sleeping(); }
  // Where the sleeps go: this side's bell, or none when the other side rings nothing.
  void sleepsOn(nkDoorbell* ownBell) { bell.ringsOn(ownBell); }
  // Whether a ring ends its sleeps; without one they are bounded steps of their own.
  bool rung() const { return bell.hasBell(); }
  std::chrono::nanoseconds step() const { return bell.nextStep(); }

 private:
  static nkBellPace paceOf(Stage stage) {
    if (!nkSpinningPays()) return kEndSleepPace;
    return stage == Stage::FirstChunk ? kEndWaitPace : kEndStreamPace;
  }

  nkBellWait bell;
};

// Moves whole messages as chunks through the queues of one attachment, which it
// borrows (its queues may change places when a host takes the primary side). Every
// wait of a send or receive is the one in waitFor: it ends on success, on the
// chunk's timeout, when the watch says the other side is gone, after the stall limit
// without progress, or soon after the stop flag rises. One thread at a time.
class nkChunkChannel {
 public:
  explicit nkChunkChannel(nkPipeAttachment& attachment) : attachment(attachment) {}
  nkChunkChannel(const nkChunkChannel&) = delete;
  nkChunkChannel& operator=(const nkChunkChannel&) = delete;

  // For ever (the default) waits as the wire does. Otherwise a wait ends (Stalled)
  // when the other side has taken no chunk from our send queue and sent none to us
  // for that long; a slow but steady reader is never cut off.
  void setStallLimit(nkTimeout limit) { stallLimit = limit; }
  // Borrowed, null for none; read lock-free, so a signal handler may set it.
  void setStopFlag(const std::atomic<bool>* flag) { stopFlag = flag; }

  // Each chunk waits up to `perChunk`. A message the chunk format cannot carry is
  // refused (Dropped) before anything is queued.
  nkWaitEnd send(nkPipeMessage& message, nkTimeout perChunk, nkChannelWatch& watch);
  // A receive whose message in progress was refused ends (Dropped) at once when no
  // further chunk waits.
  nkWaitEnd receive(nkPipeMessage& message, nkTimeout perChunk, nkChannelWatch& watch);

  // Moves that never hold the caller for the other side (nkPipeMove.h), with the same
  // watch: a move that sees no progress glances at the other side between tries and
  // looks at it (goneAtLook) before it gives up waiting, and every few milliseconds of
  // a longer wait, but at most that often across moves. A move that finds the other
  // side as unmoved as the last move in its direction left it returns without waiting
  // again. A receive that ends OtherSideGone has given up the message in progress.
  nkMoveResult sendSome(nkOutgoingMessage& message, const nkMoveBudget& budget, nkChannelWatch& watch);
  nkMoveResult receiveSome(nkPipeMessage& message, const nkMoveBudget& budget, nkChannelWatch& watch);
  // Whether the other side has moved since the last move in either direction ran out
  // of patience, so that the next move would find something to do: two loads.
  bool movedSinceStall() const;


 private:
  // Of the last move each way that ran out of patience: the queue's count it left.
  struct StallMark {
    bool set = false;
    std::uint64_t count = 0;
  };
  class MovePace;
  bool goneAtMoveLook(nkChannelWatch& watch, nkTimeout::Clock::time_point now);

  template <class Likely, class TryOnce>
  nkWaitEnd waitFor(nkTimeout timeout, nkWaitPace::Stage stage, nkBellWant want, const nkQueueGauge& gauge,
                    nkChannelWatch& watch, Likely likely, TryOnce tryOnce);

  nkPipeAttachment& attachment;
  nkTimeout stallLimit = nkTimeout::forever();
  const std::atomic<bool>* stopFlag = nullptr;
  StallMark sendStall;
  StallMark receiveStall;
  nkTimeout::Clock::time_point nextMoveLook{};
  // Of the last wait, when it ended at its deadline: the queues' counts it left and the
  // step its sleeps had reached, where the next wait goes on if nothing moved since.
  struct QuietMark {
    bool set = false;
    std::uint64_t sending = 0;
    std::uint64_t receiving = 0;
    std::chrono::nanoseconds step{};
  };
  QuietMark quiet;
};
