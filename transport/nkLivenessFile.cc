#include "nkLivenessFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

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

struct flock rangeLock(short type, off_t offset, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  return lock;
}

// One lock call, repeated when a signal interrupts it; false when a non-waiting call
// finds the range held.
bool setLock(int fd, int command, short type, off_t offset, off_t length) {
  struct flock lock = rangeLock(type, offset, length);
  for (;;) {
    if (::fcntl(fd, command, &lock) == 0) return true;
    if (errno == EINTR) continue;
    if (command == F_OFD_SETLK && (errno == EAGAIN || errno == EACCES)) return false;
    throw std::system_error(errno, std::generic_category(), "liveness lock");
  }
}

}  // namespace

nkLivenessFile nkLivenessFile::open(const std::string& objectName, int flags) {
  int fd = ::shm_open(("/" + objectName).c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "shared object " + objectName);
  // In a process started with a standard stream closed, the object would take that
  // stream's number, and the process's next print would be written into it.
  if (fd <= STDERR_FILENO) {
    const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    if (above < 0) throw std::system_error(error, std::generic_category(), "shared object " + objectName);
    fd = above;
  }
  try {
    track(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return nkLivenessFile(fd);
}

nkLivenessFile::nkLivenessFile(int fd) noexcept : fd(fd), owner(currentProcessId()) {}

nkLivenessFile::~nkLivenessFile() { release(); }

nkLivenessFile::nkLivenessFile(nkLivenessFile&& other) noexcept : fd(other.fd), owner(other.owner) {
  other.fd = -1;
}

nkLivenessFile& nkLivenessFile::operator=(nkLivenessFile&& other) noexcept {
  if (this != &other) {
    release();
    fd = other.fd;
    owner = other.owner;
    other.fd = -1;
  }
  return *this;
}

bool nkLivenessFile::inherited() const noexcept { return fd >= 0 && owner != currentProcessId(); }

void nkLivenessFile::release() noexcept {
  if (fd < 0) return;
  // A child's copy was closed at the fork; its number may name another file now.
  if (!inherited()) {
    untrack(fd);
    ::close(fd);  // drops every lock of this open file description
  }
  fd = -1;
}

off_t nkLivenessFile::offsetOf(nkLivenessSlot which) { return kSlotBase + static_cast<off_t>(which); }

void nkLivenessFile::Slot::lock() { setLock(fd, F_OFD_SETLKW, F_WRLCK, offset, length); }
bool nkLivenessFile::Slot::try_lock() { return setLock(fd, F_OFD_SETLK, F_WRLCK, offset, length); }
void nkLivenessFile::Slot::unlock() { setLock(fd, F_OFD_SETLK, F_UNLCK, offset, length); }
void nkLivenessFile::Slot::lock_shared() { setLock(fd, F_OFD_SETLKW, F_RDLCK, offset, length); }
bool nkLivenessFile::Slot::try_lock_shared() { return setLock(fd, F_OFD_SETLK, F_RDLCK, offset, length); }
void nkLivenessFile::Slot::unlock_shared() { unlock(); }

bool nkLivenessFile::Slot::heldByOthers() const {
  struct flock lock = rangeLock(F_WRLCK, offset, length);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) throw std::system_error(errno, std::generic_category(), "liveness lock");
  return lock.l_type != F_UNLCK;
}
