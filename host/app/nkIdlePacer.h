#pragma once

#include <chrono>
#include <thread>

// Paces a host loop that polls a pipe it cannot see into: right after the module
// had work the loop polls again at once, since a peer's next request tends to follow
// within microseconds; the longer nothing happens, the longer it sleeps, up to about
// a millisecond, so that an idle host costs next to no CPU.
class nkIdlePacer {
 public:
  nkIdlePacer() = default;

  void hadWork() {
    idleRounds = 0;
    sleep = kFirstSleep;
  }

  void idle() {
    if (idleRounds < kSpinRounds) {
      ++idleRounds;
    } else if (idleRounds < kSpinRounds + kYieldRounds) {
      ++idleRounds;
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(sleep);
      if (sleep < kLongestSleep) sleep *= 2;
    }
  }

 private:
  static constexpr int kSpinRounds = 2000;
  static constexpr int kYieldRounds = 2000;
  static constexpr std::chrono::microseconds kFirstSleep{8};
  static constexpr std::chrono::microseconds kLongestSleep{1024};

  int idleRounds = 0;
  std::chrono::microseconds sleep = kFirstSleep;
};
