#include "nkPipeLockFile.h"

#include <boost/interprocess/exceptions.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw boost::interprocess::interprocess_exception((what + ": " + std::strerror(error)).c_str());
}

// Beside the shared objects, in a directory that only this user can enter. A name
// inside it cannot be any shared object's name, since those hold no '/'.
std::string lockDirectory() {
  return "/dev/shm/.nkpipe-locks-" + std::to_string(geteuid());
}

std::string ensureLockDirectory() {
  const std::string directory = lockDirectory();
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) fail("lock directory " + directory, errno);
  struct stat status;
  if (::lstat(directory.c_str(), &status) != 0) fail("lock directory " + directory, errno);
  // Another user may have made the name first, in the world-writable parent.
  if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0)
    fail("lock directory " + directory, EPERM);
  return directory;
}

std::string lockPath(const std::string& directory, const std::string& pipeName) {
  // c_str() below stops at a zero byte, as the shared objects' names do.
  const std::string name(pipeName.c_str());
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    fail("pipe name \"" + name + "\"", EINVAL);
  return directory + "/" + name;
}

struct flock slotLock(short type, int slot) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = slot;
  lock.l_len = 1;
  return lock;
}

// One fcntl lock call, repeated when a signal interrupts it; false on EAGAIN.
bool setLock(int fd, int command, short type, int slot) {
  struct flock lock = slotLock(type, slot);
  for (;;) {
    if (::fcntl(fd, command, &lock) == 0) return true;
    if (errno == EINTR) continue;
    if (command == F_OFD_SETLK && (errno == EAGAIN || errno == EACCES)) return false;
    fail("lock file", errno);
  }
}

bool heldByOther(int fd, int slot) {
  struct flock lock = slotLock(F_WRLCK, slot);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) fail("lock file", errno);
  return lock.l_type != F_UNLCK;
}

}  // namespace

nkPipeLockFile::nkPipeLockFile(const std::string& pipeName) {
  const std::string path = lockPath(ensureLockDirectory(), pipeName);
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail("lock file " + path, errno);
}

nkPipeLockFile::~nkPipeLockFile() {
  ::close(fd);  // drops every lock of this open file description
}

void nkPipeLockFile::lockExclusive(Slot slot) { setLock(fd, F_OFD_SETLKW, F_WRLCK, slot); }

void nkPipeLockFile::lockShared(Slot slot) { setLock(fd, F_OFD_SETLKW, F_RDLCK, slot); }

bool nkPipeLockFile::tryLockExclusive(Slot slot) { return setLock(fd, F_OFD_SETLK, F_WRLCK, slot); }

void nkPipeLockFile::unlock(Slot slot) { setLock(fd, F_OFD_SETLK, F_UNLCK, slot); }

bool nkPipeLockFile::heldByOthers(Slot slot) const { return heldByOther(fd, slot); }

std::vector<std::string> nkPipeLockFile::knownPipes() {
  std::vector<std::string> names;
  DIR* directory = ::opendir(lockDirectory().c_str());
  if (!directory) return names;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_type == DT_REG) names.emplace_back(entry->d_name);
  }
  ::closedir(directory);
  return names;
}

nkPipeLockFile::Ends nkPipeLockFile::inspect(const std::string& pipeName) {
  Ends ends;
  const int probe = ::open(lockPath(lockDirectory(), pipeName).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (probe < 0) return ends;
  try {
    ends.any = heldByOther(probe, AnyEnd);
    ends.primary = heldByOther(probe, PrimarySide);
    ends.secondary = heldByOther(probe, SecondarySide);
  } catch (...) {
    ::close(probe);
    throw;
  }
  ::close(probe);
  return ends;
}
