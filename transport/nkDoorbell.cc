#include "nkDoorbell.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {

// Not FUTEX_PRIVATE_FLAG: the sleeper and the ringer are different processes, which
// map the word at different addresses; the kernel keys a shared futex by the page.
long futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value, const timespec* timeout) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "the kernel reads the word itself");
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation, value, timeout, nullptr, 0);
}

timespec relative(std::chrono::nanoseconds span) {
  if (span.count() < 0) span = std::chrono::nanoseconds(0);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  timespec value{};
  value.tv_sec = static_cast<time_t>(seconds.count());
  value.tv_nsec = static_cast<long>((span - seconds).count());
  return value;
}

}  // namespace

bool nkRing(nkDoorbell& bell) noexcept {
  // What the caller moved is ordered before the look at the mark (see nkSleepOn).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (bell.awaited.load(std::memory_order_relaxed) == 0) return false;
  if (bell.awaited.exchange(0, std::memory_order_seq_cst) == 0) return false;
  bell.rings.fetch_add(1, std::memory_order_seq_cst);
  futex(bell.rings, FUTEX_WAKE, INT_MAX, nullptr);
  return true;
}

namespace nkDoorbellDetail {

bool sleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::chrono::nanoseconds limit) noexcept {
  const timespec timeout = relative(limit);
  // EAGAIN: rung between the look and the sleep; EINTR: a signal, whose handler may
  // have raised a stop flag. Either way the caller looks again.
  return futex(word, FUTEX_WAIT, seen, &timeout) == 0 || errno != ETIMEDOUT;
}

void sleepFor(std::chrono::nanoseconds limit) noexcept {
  const timespec span = relative(limit);
  ::nanosleep(&span, nullptr);
}

}  // namespace nkDoorbellDetail
