#pragma once

#include <thread>

#include <boost/date_time/posix_time/posix_time_types.hpp>

// Paces a polling wait: a few spins for a peer that answers within microseconds, then
// yields, then sleeps that grow to well under a millisecond so that a long wait costs
// little CPU. The pipe polls instead of blocking in the queues' condition variables,
// because a process killed while blocked there can leave the next signaller of that
// queue stuck inside the C library while it holds the queue's lock.
class nkBackoff {
 public:
  void pause() {
    if (rounds < kSpinRounds) {
      for (int i = 0; i < 32; ++i) relax();
    } else if (rounds < kSpinRounds + kYieldRounds) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(sleepMicroseconds));
      if (sleepMicroseconds < kMaxSleepMicroseconds) sleepMicroseconds *= 2;
    }
    ++rounds;
  }

  // True once the wait has gone past spinning, where looking at a clock is cheap
  // against the pause itself.
  bool settled() const { return rounds >= kSpinRounds; }

 private:
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  static constexpr int kSpinRounds = 64;
  static constexpr int kYieldRounds = 64;
  static constexpr int kMaxSleepMicroseconds = 256;
  int rounds = 0;
  int sleepMicroseconds = 1;
};
