#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// A doorbell for one side of a pipe: a wake word that a sleeper of that side sleeps
// on (a futex, shared between processes, so it lives in memory every end maps with
// MAP_SHARED) and a mark that some sleeper waits to be rung. An end rings the other
// side's bell after it moves something that side may wait for; the first ring after
// a sleeper marked the bell calls the kernel and clears the mark, every other ring is
// one load. Nothing is locked: a sleeper that dies leaves a mark that costs the next
// ring one wasted call, and a ringer that dies leaves its sleepers to their own
// deadlines. Zero bytes are a quiet bell.
struct nkDoorbell {
  std::atomic<std::uint32_t> rings{0};
  std::atomic<std::uint32_t> awaited{0};  // 1 while a sleeper may be asleep unrung
};
static_assert(sizeof(nkDoorbell) == 8, "two words, as both ends lay them out");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "futex words are plain 32-bit memory");

// After moving something: wakes the bell's sleepers, if any may sleep. True when it
// called the kernel.
bool nkRing(nkDoorbell& bell) noexcept;

enum class nkBellSleep {
  Ready,        // the check was already true once the sleeper had marked the bell
  Woken,        // rung, interrupted by a signal, or woken for no reason: look again
  TimedOut,     // nobody rang within the limit
};

// Marks the bell, checks `ready` once more and, unless it holds, sleeps until a ring
// or `limit`. Whatever moves between a caller's last look and this sleep was moved
// before its ring, so the check sees it or the ring wakes the sleep: nothing is lost.
template <class Ready>
nkBellSleep nkSleepOn(nkDoorbell& bell, std::chrono::nanoseconds limit, Ready&& ready);

// The pace of a wait: spin first, for a partner that answers within microseconds,
// with `pausesPerLook` pause instructions between two looks at what is awaited, then
// sleep. On a bell that will ring, one sleep lasts until the caller's next reason to
// look (its deadline, a look at the other side's liveness); without one (the other
// side knows only the wire and rings nothing) sleeps grow from `firstStep` to
// `longestStep`, which bounds both the wake-ups a second and the lateness.
struct nkBellPace {
  std::chrono::nanoseconds spin;
  int pausesPerLook;
  std::chrono::nanoseconds firstStep;
  std::chrono::nanoseconds longestStep;
};

// For our ends' waits on each other and on wire-only ends: a wait's first look, and
// the later chunks of a message that streams, whose looks read the queue's header,
// the cache line that the other side writes for every chunk it moves; looks every
// few microseconds leave it to the working side. Their spin holds only where
// nkSpinningPays.
inline constexpr nkBellPace kEndWaitPace{std::chrono::microseconds(50), 32, std::chrono::microseconds(50),
                                         std::chrono::milliseconds(20)};
inline constexpr nkBellPace kEndStreamPace{kEndWaitPace.spin, 256, kEndWaitPace.firstStep, kEndWaitPace.longestStep};
// For a wait that expects nothing soon: no spin.
inline constexpr nkBellPace kEndSleepPace{std::chrono::nanoseconds(0), 1, kEndWaitPace.firstStep,
                                          kEndWaitPace.longestStep};

// Whether a wait should spin before it sleeps: only while the cores this process may
// use outnumber the tasks ready to run on the machine (looked at every few tens of
// milliseconds). Where cores are spare, the other side is met spinning within
// microseconds; where they are not, a spin takes the core the other side needs, and a
// waiter that spent its share of the core spinning is no longer woken ahead of the
// busy processes, which costs milliseconds where a sleep costs tens of microseconds.
bool nkSpinningPays() noexcept;

// One wait, paced: pause() until the awaited thing shows, reset() when it moved.
// `bell` is this side's bell when the other side rings it, null when it does not.
class nkBellWait {
 public:
  using Clock = std::chrono::steady_clock;

  nkBellWait(nkDoorbell* bell, const nkBellPace& pace)
      : bell(bell), pace(pace), spun(pace.spin.count() == 0), step(pace.firstStep) {}

  // One pause: spinning while the spin lasts, afterwards one sleep that ends at a
  // ring, at `wakeBy` or (without a bell) after the step; on a bell, at once when
  // `ready` holds once the bell is marked.
  template <class Ready>
  void pause(Clock::time_point wakeBy, Ready&& ready);

  // The other side moved: spin again, shortest step.
  void reset() {
    spun = pace.spin.count() == 0;
    spinUntil = {};
    step = pace.firstStep;
  }

  // Past spinning: each pause now sleeps, so the caller's looks cost little beside it.
  bool sleeping() const { return spun; }

  // Another bell, or none, for the rest of the wait (the other side came or left).
  void ringsOn(nkDoorbell* newBell) { bell = newBell; }

 private:
  nkDoorbell* bell;
  nkBellPace pace;
  bool spun;
  Clock::time_point spinUntil{};
  std::chrono::nanoseconds step;
};

namespace nkDoorbellDetail {
// FUTEX_WAIT on the word while it holds `seen`, for at most `limit`; false on a timeout.
bool sleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::chrono::nanoseconds limit) noexcept;
// A plain sleep for a wait whose other side rings nothing.
void sleepFor(std::chrono::nanoseconds limit) noexcept;
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace nkDoorbellDetail

template <class Ready>
nkBellSleep nkSleepOn(nkDoorbell& bell, std::chrono::nanoseconds limit, Ready&& ready) {
  // The mark and the rings are read before the check, and a ringer moves before it
  // reads the mark: either the check sees the move or the ringer sees the mark and
  // changes the word, which the sleep then does not sleep on.
  bell.awaited.store(1, std::memory_order_seq_cst);
  const std::uint32_t seen = bell.rings.load(std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (ready()) return nkBellSleep::Ready;
  return nkDoorbellDetail::sleepWhile(bell.rings, seen, limit) ? nkBellSleep::Woken : nkBellSleep::TimedOut;
}

template <class Ready>
void nkBellWait::pause(Clock::time_point wakeBy, Ready&& ready) {
  if (!spun) {
    const auto now = Clock::now();
    if (spinUntil == Clock::time_point{}) spinUntil = now + pace.spin;
    if (now < spinUntil) {
      for (int i = 0; i < pace.pausesPerLook; ++i) nkDoorbellDetail::relax();
      return;
    }
    spun = true;
  }
  const auto now = Clock::now();
  if (now >= wakeBy) return;
  const std::chrono::nanoseconds untilWake = wakeBy - now;
  if (bell) {
    nkSleepOn(*bell, untilWake, ready);
    return;
  }
  nkDoorbellDetail::sleepFor(step < untilWake ? step : untilWake);
  step = step * 2 < pace.longestStep ? step * 2 : pace.longestStep;
}
