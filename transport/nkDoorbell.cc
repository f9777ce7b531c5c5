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
#include <cstring>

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

// The time the cores this process may use spent idle, and in all, since the machine
// started, in the kernel's ticks: /proc/stat's line of each such core ("cpuN user
// nice system idle iowait irq softirq steal ..."). False when it cannot be read.
struct CoreTicks {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
  int cores = 0;
};

bool readCoreTicks(CoreTicks& ticks) noexcept {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (::sched_getaffinity(0, sizeof usable, &usable) != 0) return false;
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The per-core lines come first; a machine with more cores than fit is read in part.
  char text[16384];
  std::size_t length = 0;
  while (length < sizeof text - 1) {
    const ssize_t got = ::read(fd, text + length, sizeof text - 1 - length);
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  text[length] = '\0';
  ticks = {};
  for (const char* line = text; line != nullptr; line = std::strchr(line, '\n')) {
    if (*line == '\n') ++line;
    if (std::strncmp(line, "cpu", 3) != 0) break;
    int core = -1;
    unsigned long long t[8] = {};
    const int fields = std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &core, &t[0], &t[1], &t[2],
                                   &t[3], &t[4], &t[5], &t[6], &t[7]);
    if (fields != 9 || core < 0 || core >= CPU_SETSIZE || !CPU_ISSET(core, &usable)) continue;
    ticks.idle += t[3] + t[4];
    for (unsigned long long part : t) ticks.total += part;
    ++ticks.cores;
  }
  return ticks.cores > 0;
}

// How long the calling thread has waited for a core while it could run, in
// nanoseconds since it started: /proc/thread-self/schedstat's second field. -1 when it
// cannot be read.
std::int64_t readRunDelay() noexcept {
  const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[96];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return -1;
  text[got] = '\0';
  unsigned long long ran = 0;
  unsigned long long waited = 0;
  if (std::sscanf(text, "%llu %llu", &ran, &waited) != 2) return -1;
  return static_cast<std::int64_t>(waited);
}

// Whether the calling thread waited for a core for less than a hundredth of the time
// since its last look: nobody else wants the cores it spins on. Its partner spinning
// on the other core leaves no core idle, yet costs nobody anything; a process that
// keeps a core busy beside it makes it wait for tens of percent.
bool hardlyWaitedForACore(std::int64_t now) noexcept {
  thread_local std::int64_t lookedAt = 0;
  thread_local std::int64_t delayThen = -1;
  const std::int64_t delay = readRunDelay();
  const bool hardly = delay >= 0 && delayThen >= 0 && now > lookedAt && (delay - delayThen) * 100 < now - lookedAt;
  lookedAt = now;
  delayThen = delay;
  return hardly;
}

}  // namespace

bool nkSpinningPays() noexcept {
  // Long enough that the cores' tick counts (a hundred a second) tell a tenth of a core.
  constexpr std::chrono::milliseconds kLookInterval(100);
  static std::atomic<std::int64_t> nextLook{0};
  static std::atomic<bool> pays{true};
  static CoreTicks last;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t due = nextLook.load(std::memory_order_relaxed);
  // One waiter looks; the others take the last answer meanwhile.
  if (now >= due && nextLook.compare_exchange_strong(due, now + std::chrono::nanoseconds(kLookInterval).count())) {
    CoreTicks ticks;
    if (readCoreTicks(ticks)) {
      const std::uint64_t idle = ticks.idle - last.idle;
      const std::uint64_t total = ticks.total - last.total;
      // On one core the partner always waits for it. Otherwise too few ticks since the
      // last look (or other cores) tell nothing, and the last answer stands.
      const bool unhindered = hardlyWaitedForACore(now);
      if (ticks.cores < 2)
        pays.store(false, std::memory_order_relaxed);
      else if (ticks.cores == last.cores && total >= static_cast<std::uint64_t>(ticks.cores))
        pays.store(unhindered || idle * 10 * static_cast<std::uint64_t>(ticks.cores) >= total,
                   std::memory_order_relaxed);
      last = ticks;
    }
  }
  return pays.load(std::memory_order_relaxed);
}

bool nkRing(nkDoorbell& bell) noexcept {
  // What the caller moved is ordered before the look at the mark (see nkSleepOn).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (bell.awaited.load(std::memory_order_relaxed) == 0) return false;
  return nkDoorbellDetail::wake(bell);
}

namespace nkDoorbellDetail {

bool sleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::chrono::nanoseconds limit) noexcept {
  const timespec timeout = relative(limit);
  // EAGAIN: rung between the look and the sleep; EINTR: a signal, whose handler may
  // have raised a stop flag. Either way the caller looks again.
  return futex(word, FUTEX_WAIT, seen, &timeout) == 0 || errno != ETIMEDOUT;
}

std::uint32_t markFor(nkDoorbell& bell, std::uint32_t want) noexcept {
  std::uint32_t found = 0;
  if (bell.awaited.compare_exchange_strong(found, want, std::memory_order_seq_cst) || found == want) return want;
  const std::uint32_t any = nkBellWant::anyMove().word();
  bell.awaited.store(any, std::memory_order_seq_cst);
  return any;
}

// Only a batch is taken back: a mark of any move may be another sleeper's as well
// (one left standing costs the next ring one call), and so may a batch that had to
// become one.
void withdraw(nkDoorbell& bell, std::uint32_t mark) noexcept {
  if (!nkBellWant::fromWord(mark).batch()) return;
  bell.awaited.compare_exchange_strong(mark, 0, std::memory_order_seq_cst);
}

bool wake(nkDoorbell& bell) noexcept {
  if (bell.awaited.exchange(0, std::memory_order_seq_cst) == 0) return false;
  bell.rings.fetch_add(1, std::memory_order_seq_cst);
  futex(bell.rings, FUTEX_WAKE, INT_MAX, nullptr);
  return true;
}

void sleepFor(std::chrono::nanoseconds limit) noexcept {
  const timespec span = relative(limit);
  ::nanosleep(&span, nullptr);
}

}  // namespace nkDoorbellDetail
