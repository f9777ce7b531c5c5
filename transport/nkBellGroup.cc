/*
 * Puts the calling thread to sleep until one of several words changes or the limit runs out. The
 * kernel compares each word with its `seen` value as the sleep begins, so a ring since the
 * caller's look ends it at once.
 */
#include "nkBellGroup.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr std::chrono::milliseconds kLongestLoneSleep(1);

// futex_waitv takes a point in time, not a span. Nanoseconds carry over: 0.9 s plus 1.3 s totals
// 1200000000, giving one more second and 200000000.
timespec absoluteAfter(std::chrono::nanoseconds span) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  if (span.count() < 0) span = std::chrono::nanoseconds(0);
  constexpr long kNanosPerSecond = 1000000000;
  const long long total = static_cast<long long>(now.tv_nsec) + span.count() % kNanosPerSecond;
  timespec at{};
  at.tv_sec = now.tv_sec + static_cast<time_t>(span.count() / kNanosPerSecond + total / kNanosPerSecond);
  at.tv_nsec = static_cast<long>(total % kNanosPerSecond);
  return at;
}

}  // namespace

bool nkDoorbellDetail::sleepWhileAll(std::atomic<std::uint32_t>* const* words, const std::uint32_t* seen,
                                     std::size_t count, std::chrono::nanoseconds limit) noexcept {
  if (count == 0) {
    sleepFor(limit);
    return false;
  }
#ifdef SYS_futex_waitv
  // Not FUTEX_PRIVATE_FLAG: the ringers are other processes (nkDoorbell.cc).
  futex_waitv waiters[kMaxBellsInGroup] = {};
  for (std::size_t i = 0; i < count; ++i) {
    waiters[i].val = seen[i];
    waiters[i].uaddr = reinterpret_cast<std::uintptr_t>(words[i]);
    waiters[i].flags = FUTEX_32;
  }
  const timespec deadline = absoluteAfter(limit);
  if (::syscall(SYS_futex_waitv, waiters, static_cast<unsigned>(count), 0, &deadline, CLOCK_MONOTONIC) >= 0)
    return true;
  // An interrupted sleep or a word that had already changed counts as a wake, so the caller looks
  // again.
  if (errno != ENOSYS) return errno != ETIMEDOUT;
#endif
  return sleepWhile(*words[0], seen[0], limit < kLongestLoneSleep ? limit : kLongestLoneSleep);
}
