#include "nkDoorbell.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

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

// The tasks ready to run on the machine, the reader included: the fourth field of
// /proc/loadavg ("running/total"); 0 when it cannot be read.
long readyTasks() noexcept {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t length = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (length <= 0) return 0;
  text[length] = '\0';
  double ignored[3];
  long running = 0;
  return std::sscanf(text, "%lf %lf %lf %ld/", &ignored[0], &ignored[1], &ignored[2], &running) == 4 ? running : 0;
}

long usableCores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

}  // namespace

bool nkSpinningPays() noexcept {
  constexpr std::chrono::milliseconds kLookInterval(50);
  static std::atomic<std::int64_t> nextLook{0};
  static std::atomic<bool> pays{true};
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t due = nextLook.load(std::memory_order_relaxed);
  // One waiter looks; the others take the last answer meanwhile.
  if (now >= due && nextLook.compare_exchange_strong(due, now + std::chrono::nanoseconds(kLookInterval).count()))
    pays.store(readyTasks() < usableCores(), std::memory_order_relaxed);
  return pays.load(std::memory_order_relaxed);
}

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
