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
  std::atomic<std::uint32_t> awaited{0};  // what a sleeper may be asleep for, unrung (nkBellWant)
};
static_assert(sizeof(nkDoorbell) == 8, "two words, as both ends lay them out");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "futex words are plain 32-bit memory");

// What a sleeper marks its bell with: which moves of the other side are worth a
// ring. Most waits want any move (1, the only mark an end of an earlier build makes,
// so a ringer of this build rings it as before). A wait for the rest of a streaming
// message wants a batch: chunks in the queue it reads, or room in the queue it
// writes; then the other side rings once the batch is there instead of for every
// chunk, which on a machine without a spare core costs a switch of processes each.
class nkBellWant {
 public:
  static constexpr nkBellWant anyMove() { return nkBellWant(kAny); }
  // Rung once the queue this side reads holds `chunks` (or a chunk that ends a
  // message came): the queue's depth at most.
  static constexpr nkBellWant chunksQueued(std::uint32_t chunks) { return nkBellWant(kBatch | clamp(chunks)); }
  // Rung once the queue this side writes holds `chunks` or fewer.
  static constexpr nkBellWant roomBelow(std::uint32_t chunks) { return nkBellWant(kBatch | kRoom | clamp(chunks)); }
  static constexpr nkBellWant fromWord(std::uint32_t word) { return nkBellWant(word); }

  constexpr std::uint32_t word() const { return bits; }
  constexpr bool batch() const { return (bits & kBatch) != 0; }
  // Whether a queue holding `count` chunks (kUnknownCount: not known) is what the wait
  // wants: for a batch, the batch; for any move, never by the count alone.
  constexpr bool metAt(std::uint64_t count) const {
    if (!batch()) return false;
    if (count == kUnknownCount) return true;
    return (bits & kRoom) ? count <= (bits & kCount) : count >= (bits & kCount);
  }
  // Whether a move of the other side is worth a ring: the queue this side reads or the
  // one it writes (`intoOurReads`), the count it left, and whether its chunk ends a message.
  constexpr bool wantsMove(bool intoOurReads, std::uint64_t countAfter, bool endsMessage) const {
    if (!batch()) return bits != 0;
    if (intoOurReads == ((bits & kRoom) != 0)) return false;
    return metAt(countAfter) || (intoOurReads && endsMessage);
  }

  static constexpr std::uint64_t kUnknownCount = ~std::uint64_t(0);

 private:
  static constexpr std::uint32_t kAny = 1;
  static constexpr std::uint32_t kBatch = 0x80000000u;
  static constexpr std::uint32_t kRoom = 0x40000000u;
  static constexpr std::uint32_t kCount = 0xffffu;
  static constexpr std::uint32_t clamp(std::uint32_t chunks) { return chunks < kCount ? chunks : kCount; }
  constexpr explicit nkBellWant(std::uint32_t bits) : bits(bits) {}
  std::uint32_t bits;
};

// After moving something: wakes the bell's sleepers, if any may sleep for it. True
// when it called the kernel. The plain form is a move that every sleeper wants; the
// other says which queue of the sleeper's the move was in (`intoOurReads`: the one it
// reads), whether its chunk ends a message, and gives the queue's count after it, read
// only when a batch is awaited.
bool nkRing(nkDoorbell& bell) noexcept;
template <class CountAfter>
bool nkRing(nkDoorbell& bell, bool intoOurReads, bool endsMessage, CountAfter&& countAfter) noexcept;

enum class nkBellSleep {
  Ready,        // the check was already true once the sleeper had marked the bell
  Woken,        // rung, interrupted by a signal, or woken for no reason: look again
  TimedOut,     // nobody rang within the limit
};

// Marks the bell with what it wants, checks `ready` once more and, unless it holds,
// sleeps until a ring or `limit`. Whatever moves between a caller's last look and
// this sleep was moved before its ring, so the check sees it or the ring wakes the
// sleep: nothing is lost, as long as `ready` holds whenever `want` is met. A sleep
// for a batch that ends unrung takes its mark back, unless another mark replaced it.
template <class Ready>
nkBellSleep nkSleepOn(nkDoorbell& bell, nkBellWant want, std::chrono::nanoseconds limit, Ready&& ready);
template <class Ready>
nkBellSleep nkSleepOn(nkDoorbell& bell, std::chrono::nanoseconds limit, Ready&& ready) {
  return nkSleepOn(bell, nkBellWant::anyMove(), limit, ready);
}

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
inline constexpr nkBellPace kEndWaitPace{std::chrono::microseconds(50), 4, std::chrono::microseconds(50),
                                         std::chrono::milliseconds(20)};
inline constexpr nkBellPace kEndStreamPace{kEndWaitPace.spin, 256, kEndWaitPace.firstStep, kEndWaitPace.longestStep};
// For a wait that expects nothing soon: no spin.
inline constexpr nkBellPace kEndSleepPace{std::chrono::nanoseconds(0), 1, kEndWaitPace.firstStep,
                                          kEndWaitPace.longestStep};

// Whether a wait should spin before it sleeps: only while the cores this process may
// use were idle for a tenth of a core or more since the last look (every tenth of a
// second), or the looking thread waited for a core for less than a hundredth of the
// time (two ends spinning on two cores leave none idle, and take nothing from anyone).
// Where cores are spare, the other side is met spinning within microseconds; where
// they are not, a spin takes the core the other side needs, and a waiter that spent
// its share of the core spinning is no longer woken ahead of the busy processes,
// which costs milliseconds where a sleep costs tens of microseconds. Only this
// process's own cores count: processes busy on cores it may not use take nothing from
// its partner, and where they do want its cores, the next look stops it.
bool nkSpinningPays() noexcept;

// One wait, paced: pause() until the awaited thing shows, reset() when it moved.
// `bell` is this side's bell when the other side rings it, null when it does not.
class nkBellWait {
 public:
  using Clock = std::chrono::steady_clock;

  nkBellWait(nkDoorbell* bell, const nkBellPace& pace)
      : bell(bell), pace(pace), spun(pace.spin.count() == 0), step(pace.firstStep) {}

  // One pause: spinning while the spin lasts (the pause that ends it returns at once),
  // afterwards one sleep that ends at a ring, at `wakeBy` or (without a bell) after the
  // step; on a bell, at once when `ready` holds once the bell is marked with what the
  // wait wants.
  template <class Ready>
  void pause(Clock::time_point wakeBy, Ready&& ready);
  // What the sleeps on a bell wait for (any move unless told).
  void wants(nkBellWant newWant) { want = newWant; }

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
  bool hasBell() const { return bell != nullptr; }

  // The step the next sleep without a bell takes; a wait that goes on where an earlier
  // one left off starts asleep at the step that one had reached.
  std::chrono::nanoseconds nextStep() const { return step; }
  void resumeAsleepAt(std::chrono::nanoseconds reached) {
    spun = true;
    step = reached < pace.firstStep ? pace.firstStep : reached < pace.longestStep ? reached : pace.longestStep;
  }

 private:
  nkDoorbell* bell;
  nkBellPace pace;
  nkBellWant want = nkBellWant::anyMove();
  bool spun;
  Clock::time_point spinUntil{};
  std::chrono::nanoseconds step;
};

namespace nkDoorbellDetail {
// FUTEX_WAIT on the word while it holds `seen`, for at most `limit`; false on a timeout.
bool sleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::chrono::nanoseconds limit) noexcept;
// A plain sleep for a wait whose other side rings nothing.
void sleepFor(std::chrono::nanoseconds limit) noexcept;
// Marks the bell with `want`, or with any move where another sleeper's mark of
// another want is there (one word holds one want); the mark it left.
std::uint32_t markFor(nkDoorbell& bell, std::uint32_t want) noexcept;
// Takes a batch `mark` back, if it is still the bell's.
void withdraw(nkDoorbell& bell, std::uint32_t mark) noexcept;
// Clears the mark and wakes every sleeper; false when another ringer cleared it first.
bool wake(nkDoorbell& bell) noexcept;
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace nkDoorbellDetail

template <class Ready>
nkBellSleep nkSleepOn(nkDoorbell& bell, nkBellWant want, std::chrono::nanoseconds limit, Ready&& ready) {
  // The mark and the rings are read before the check, and a ringer moves before it
  // reads the mark: either the check sees the move or the ringer sees the mark and
  // changes the word, which the sleep then does not sleep on.
  const std::uint32_t mark = nkDoorbellDetail::markFor(bell, want.word());
  const std::uint32_t seen = bell.rings.load(std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  nkBellSleep outcome = nkBellSleep::Ready;
  if (!ready())
    outcome = nkDoorbellDetail::sleepWhile(bell.rings, seen, limit) ? nkBellSleep::Woken : nkBellSleep::TimedOut;
  if (outcome != nkBellSleep::Woken) nkDoorbellDetail::withdraw(bell, mark);
  return outcome;
}

template <class CountAfter>
bool nkRing(nkDoorbell& bell, bool intoOurReads, bool endsMessage, CountAfter&& countAfter) noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::uint32_t mark = bell.awaited.load(std::memory_order_relaxed);
  if (mark == 0) return false;
  const nkBellWant want = nkBellWant::fromWord(mark);
  if (want.batch() && !want.wantsMove(intoOurReads, countAfter(), endsMessage)) return false;
  return nkDoorbellDetail::wake(bell);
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
    // The caller looks once more, and knows before its first sleep that it sleeps.
    spun = true;
    return;
  }
  const auto now = Clock::now();
  if (now >= wakeBy) return;
  const std::chrono::nanoseconds untilWake = wakeBy - now;
  if (bell) {
    nkSleepOn(*bell, want, untilWake, ready);
    return;
  }
  nkDoorbellDetail::sleepFor(step < untilWake ? step : untilWake);
  step = step * 2 < pace.longestStep ? step * 2 : pace.longestStep;
}
