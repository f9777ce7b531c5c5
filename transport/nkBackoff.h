#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

// The rungs of a back-off: spin this many rounds of so many pause instructions, then
// yield this many rounds, then sleep, from the first sleep doubling up to the longest;
// once the sleeps add up to `patientAfter`, each sleep is `patientSleep` (0: never).
struct nkBackoffLadder {
  int spinRounds;
  int spinPauses;
  int yieldRounds;
  std::chrono::microseconds firstSleep;
  std::chrono::microseconds longestSleep;
  std::chrono::microseconds patientAfter{0};
  std::chrono::microseconds patientSleep{0};
};

// For a wait on the other end of a pipe: a few spins for a peer that answers within
// microseconds, then yields, then sleeps that grow to well under a millisecond so
// that a long wait costs little CPU. The pipe polls instead of blocking in the
// queues' condition variables, because a process killed while blocked there can
// leave the next signaller of that queue stuck inside the C library while it holds
// the queue's lock.
// A wait that has slept a tenth of a second waits for something slow (a long script,
// a peer that does not read): a look every 2 ms costs a tenth of the wake-ups and
// comes at most 2 % late.
inline constexpr nkBackoffLadder kPipeWaitLadder{64, 32, 64, std::chrono::microseconds(1),
                                                 std::chrono::microseconds(256), std::chrono::milliseconds(100),
                                                 std::chrono::milliseconds(2)};

// For the later chunks of a message that is streaming: each look reads the queue's
// header, the cache line that the other side writes for every chunk it moves. Looks
// every few microseconds leave that line to the working side, and the waiting side
// then catches up in a burst; the spinning lasts as long as on the ladder above.
inline constexpr nkBackoffLadder kPipeStreamLadder{8, 256, 64, std::chrono::microseconds(1),
                                                   std::chrono::microseconds(256), kPipeWaitLadder.patientAfter,
                                                   kPipeWaitLadder.patientSleep};

// Paces a polling loop along a ladder; reset() goes back to its bottom rung, as when
// the thing polled for has just shown up.
class nkBackoff {
 public:
  explicit nkBackoff(nkBackoffLadder rungs = kPipeWaitLadder) : ladder(rungs), sleep(rungs.firstSleep) {}

  void pause() {
    if (rounds < ladder.spinRounds) {
      for (int i = 0; i < ladder.spinPauses; ++i) relax();
      ++rounds;
    } else if (rounds < ladder.spinRounds + ladder.yieldRounds) {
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
    sleep = ladder.firstSleep;
    slept = std::chrono::microseconds(0);
  }

  // How long the next sleep is, once the wait sleeps.
  std::chrono::microseconds nextSleep() const { return sleep; }

  // True once the wait has gone past spinning, where looking at a clock is cheap
  // against the pause itself.
  bool settled() const { return rounds >= ladder.spinRounds; }

 private:
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::chrono::microseconds nextSleepAfter(std::chrono::microseconds last) const {
    if (ladder.patientSleep.count() != 0 && slept >= ladder.patientAfter) return ladder.patientSleep;
    return std::min(2 * last, std::max(last, ladder.longestSleep));
  }

  nkBackoffLadder ladder;
  int rounds = 0;
  std::chrono::microseconds sleep;
  std::chrono::microseconds slept{0};
};
