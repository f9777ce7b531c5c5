#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

// The rungs of a back-off, each named: spin `spins.rounds` rounds of `spins.pauses`
// pause instructions, then yield `yields` rounds, then sleep, from `sleeps.first`
// doubling up to `sleeps.longest`; once the sleeps add up to `patience.after`, each
// sleep is `patience.sleep` (a zero sleep: never patient). A ladder is made by one of
// the named factories below, or by `of` from its named parts.
struct nkBackoffSpins {
  int rounds = 0;
  int pauses = 0;
};
struct nkBackoffSleeps {
  std::chrono::microseconds first{1};
  std::chrono::microseconds longest{1};
};
struct nkBackoffPatience {
  std::chrono::microseconds after{0};
  std::chrono::microseconds sleep{0};
};

struct nkBackoffLadder {
  using Spins = nkBackoffSpins;
  using Sleeps = nkBackoffSleeps;
  using Patience = nkBackoffPatience;

  Spins spins;
  int yields = 0;
  Sleeps sleeps;
  Patience patience;

  static constexpr nkBackoffLadder of(Spins spins, int yields, Sleeps sleeps, Patience patience = {}) {
    return nkBackoffLadder{spins, yields, sleeps, patience};
  }

  // For a wait on the other end of a pipe: a few spins for a peer that answers within
  // microseconds, then yields, then sleeps that grow to well under a millisecond so
  // that a long wait costs little CPU. The pipe polls instead of blocking in the
  // queues' condition variables, because a process killed while blocked there can
  // leave the next signaller of that queue stuck inside the C library while it holds
  // the queue's lock.
  // A wait that has slept a tenth of a second waits for something slow (a long script,
  // a peer that does not read): a look every 2 ms costs a tenth of the wake-ups and
  // comes at most 2 % late.
  static constexpr nkBackoffLadder pipeWait() {
    return of({64, 32}, 64, {std::chrono::microseconds(1), std::chrono::microseconds(256)},
              {std::chrono::milliseconds(100), std::chrono::milliseconds(2)});
  }

  // For the later chunks of a message that is streaming: each look reads the queue's
  // header, the cache line that the other side writes for every chunk it moves. Looks
  // every few microseconds leave that line to the working side, and the waiting side
  // then catches up in a burst; the spinning lasts as long as on the ladder above.
  static constexpr nkBackoffLadder pipeStream() {
    nkBackoffLadder ladder = pipeWait();
    ladder.spins = {8, 256};
    return ladder;
  }
};

// Paces a polling loop along a ladder; reset() goes back to its bottom rung, as when
// the thing polled for has just shown up.
class nkBackoff {
 public:
  explicit nkBackoff(nkBackoffLadder rungs = nkBackoffLadder::pipeWait()) : ladder(rungs), sleep(rungs.sleeps.first) {}

  void pause() {
    if (rounds < ladder.spins.rounds) {
      for (int i = 0; i < ladder.spins.pauses; ++i) relax();
      ++rounds;
    } else if (rounds < ladder.spins.rounds + ladder.yields) {
      std::this_thread::yield();
      ++rounds;
    } else {
      std::this_thread::sleep_for(sleep);
      slept += sleep;
      sleep = nextSleepAfter(sleep);
    }
  }

  void reset() {
    rounds = 0;
    sleep = ladder.sleeps.first;
    slept = std::chrono::microseconds(0);
  }

  // How long the next sleep is, once the wait sleeps.
  std::chrono::microseconds nextSleep() const { return sleep; }

  // True once the wait has gone past spinning, where looking at a clock is cheap
  // against the pause itself.
  bool settled() const { return rounds >= ladder.spins.rounds; }

 private:
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::chrono::microseconds nextSleepAfter(std::chrono::microseconds last) const {
    if (ladder.patience.sleep.count() != 0 && slept >= ladder.patience.after) return ladder.patience.sleep;
    return std::min(2 * last, std::max(last, ladder.sleeps.longest));
  }

  nkBackoffLadder ladder;
  int rounds = 0;
  std::chrono::microseconds sleep;
  std::chrono::microseconds slept{0};
};
