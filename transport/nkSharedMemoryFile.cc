#include "nkSharedMemoryFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <utility>

namespace {

// The descriptor of "/objectName", or -1 with errno set. Builds the path where no
// allocation is needed: a name longer than the system's limit is refused as the
// system would refuse it.
int openObject(const std::string& objectName, int flags, mode_t mode) noexcept {
  char path[NAME_MAX + 2];
  const int length = std::snprintf(path, sizeof path, "/%s", objectName.c_str());
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::shm_open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return above;
}

struct flock rangeLock(short type, off_t offset, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  return lock;
}

// One lock call, repeated when a signal interrupts it: 0, or errno.
int setLock(int fd, int command, short type, off_t offset, off_t length) noexcept {
  struct flock lock = rangeLock(type, offset, length);
  for (;;) {
    if (::fcntl(fd, command, &lock) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Takes the range, waiting or not: false when a non-waiting take finds it held.
bool take(int fd, int command, short type, off_t offset, off_t length) {
  const int error = setLock(fd, command, type, offset, length);
  if (error == 0) return true;
  if (command == F_OFD_SETLK && (error == EAGAIN || error == EACCES)) return false;
  throw std::system_error(error, std::generic_category(), "shared object lock");
}

}  // namespace

nkSharedMemoryFile nkSharedMemoryFile::open(const std::string& objectName, int flags, mode_t mode) {
  const int fd = openObject(objectName, flags, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "shared object " + objectName);
  return nkSharedMemoryFile(fd);
}

nkSharedMemoryFile nkSharedMemoryFile::open(const std::string& objectName, int flags, std::error_code& error) noexcept {
  const int fd = openObject(objectName, flags, 0600);
  error = fd < 0 ? std::error_code(errno, std::generic_category()) : std::error_code();
  return nkSharedMemoryFile(fd);
}

nkSharedMemoryFile::~nkSharedMemoryFile() { close(); }

nkSharedMemoryFile::nkSharedMemoryFile(nkSharedMemoryFile&& other) noexcept : fd(other.release()) {}

nkSharedMemoryFile& nkSharedMemoryFile::operator=(nkSharedMemoryFile&& other) noexcept {
  if (this != &other) {
    close();
    fd = other.release();
  }
  return *this;
}

int nkSharedMemoryFile::release() noexcept { return std::exchange(fd, -1); }

void nkSharedMemoryFile::close() noexcept {
  // Linux frees the number whatever close returns; a retry could close another file.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void nkSharedMemoryFile::Range::lock() { take(fd, F_OFD_SETLKW, F_WRLCK, offset, length); }
bool nkSharedMemoryFile::Range::try_lock() { return take(fd, F_OFD_SETLK, F_WRLCK, offset, length); }
void nkSharedMemoryFile::Range::lock_shared() { take(fd, F_OFD_SETLKW, F_RDLCK, offset, length); }
bool nkSharedMemoryFile::Range::try_lock_shared() { return take(fd, F_OFD_SETLK, F_RDLCK, offset, length); }

// Letting go of a whole range that this description holds needs no new lock record,
// so it fails only on a descriptor that is no longer open, where nothing is held.
void nkSharedMemoryFile::Range::unlock() noexcept { setLock(fd, F_OFD_SETLK, F_UNLCK, offset, length); }
void nkSharedMemoryFile::Range::unlock_shared() noexcept { unlock(); }

bool nkSharedMemoryFile::Range::heldByOthers() const {
  struct flock lock = rangeLock(F_WRLCK, offset, length);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0)
    throw std::system_error(errno, std::generic_category(), "shared object lock");
  return lock.l_type != F_UNLCK;
}
