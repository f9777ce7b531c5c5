#include "nkLivenessFile.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

namespace {

// Far past the control block's bytes, so that no lock range touches its data.
constexpr off_t kSlotBase = off_t(1) << 30;

// The descriptors that a forked child must not keep. Lock-free and fixed in size, so
// that the child's handler, which runs where only async-signal-safe calls may, needs
// no allocation and no lock. 0 is a free entry, otherwise descriptor + 1.
constexpr int kTrackedFiles = 1024;
std::atomic<int> tracked[kTrackedFiles];

// This process's id as the fork handler keeps it: getpid is a system call, and an idle
// host asks on every poll whether its end was inherited. 0 until first asked.
std::atomic<pid_t> processId{0};

void closeInheritedCopies() {
  processId.store(::getpid(), std::memory_order_relaxed);
  for (std::atomic<int>& entry : tracked) {
    const int value = entry.load(std::memory_order_relaxed);
    if (value != 0) ::close(value - 1);
  }
}

void registerForkHandler() {
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, closeInheritedCopies); });
}

pid_t currentProcessId() {
  pid_t pid = processId.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  // The handler is in place before the id is kept, so a later fork renews it.
  registerForkHandler();
  pid = ::getpid();
  processId.store(pid, std::memory_order_relaxed);
  return pid;
}

void track(int fd) {
  registerForkHandler();
  for (std::atomic<int>& entry : tracked) {
    int expected = 0;
    if (entry.compare_exchange_strong(expected, fd + 1)) return;
  }
  throw std::system_error(EMFILE, std::generic_category(), "too many pipe ends in this process");
}

void untrack(int fd) noexcept {
  for (std::atomic<int>& entry : tracked) {
    int expected = fd + 1;
    if (entry.compare_exchange_strong(expected, 0)) return;
  }
}

}  // namespace

nkLivenessFile nkLivenessFile::open(const std::string& objectName, int flags) {
  nkSharedMemoryFile opened = nkSharedMemoryFile::open(objectName, flags);
  track(opened.descriptor());
  return nkLivenessFile(std::move(opened));
}

nkLivenessFile::nkLivenessFile(nkSharedMemoryFile opened) noexcept
    : file(std::move(opened)), owner(currentProcessId()) {}

nkLivenessFile::~nkLivenessFile() { release(); }

nkLivenessFile::nkLivenessFile(nkLivenessFile&& other) noexcept : file(std::move(other.file)), owner(other.owner) {}

nkLivenessFile& nkLivenessFile::operator=(nkLivenessFile&& other) noexcept {
  if (this != &other) {
    release();
    file = std::move(other.file);
    owner = other.owner;
  }
  return *this;
}

bool nkLivenessFile::inherited() const noexcept { return file && owner != currentProcessId(); }

void nkLivenessFile::release() noexcept {
  if (!file) return;
  if (inherited()) {
    // A child's copy was closed at the fork; its number may name another file now.
    file.release();
  } else {
    // A fork between the untrack and the close leaves its child a copy of the
    // descriptor (as does one during the open), whose description would keep this
    // file's locks while the child lives: every slot is let go first (length 0: to
    // the end).
    file.range(kSlotBase, 0).unlock();
    untrack(file.descriptor());
    file = nkSharedMemoryFile();
  }
}

off_t nkLivenessFile::offsetOf(nkLivenessSlot which) { return kSlotBase + static_cast<off_t>(which); }
