/*
 * Decides whether a named shared object may be used as part of a pipe, before anyone maps it. A
 * check by name opens the object read-only and judges the descriptor, so type, owner, size and
 * mode are all read from one file even if the name changes hands meanwhile. Separate looks tell
 * whether a name still leads to a known file and whether its maker has finished it.
 */
#include "nkPipeObjects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>

#include "nkLibraryLayouts.h"
#include "nkPipeMessage.h"
#include "nkSharedMemoryFile.h"

namespace {

// Takes the error code from the caller, since a refusal is a verdict on the object and errno need
// not hold anything that fits.
[[noreturn]] void refuse(int error, const std::string& objectName, const std::string& reason) {
  throw std::system_error(error, std::generic_category(), "shared object " + objectName + " " + reason);
}

std::size_t expectedSize(nkPipeObjectKind kind) {
  if (kind == nkPipeObjectKind::ControlBlock) return kControlBlockSize;
  return nkQueueFileSize(kQueueMessageSize, kQueueDepth);
}

const char* kindName(nkPipeObjectKind kind) {
  return kind == nkPipeObjectKind::ControlBlock ? "a pipe's control block" : "a pipe's queue";
}

}  // namespace

nkObjectIdentity nkIdentityOf(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return {};
  return {status.st_dev, status.st_ino};
}

// A look by path alone, without opening the object: an idle host looks at every
// object of every channel it serves now and then, and an open and close cost three
// calls where this costs one.
bool nkStillAtName(const nkObjectIdentity& identity, const std::string& objectName) {
  // sizeof counts the directory's terminator, which leaves room for the slash; the last byte is
  // for the path's own terminator. A stack buffer keeps this look free of allocation.
  char path[sizeof kSharedMemoryDirectory + NAME_MAX + 1];
  const int length = std::snprintf(path, sizeof path, "%s/%s", kSharedMemoryDirectory, objectName.c_str());
  // No name the system would open: nothing of ours is there.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof path || objectName.find('/') != std::string::npos)
    return false;
  struct stat there;
  // Without following links, a symbolic link put at the name shows its own inode and so does not
  // match.
  if (::fstatat(AT_FDCWD, path, &there, AT_SYMLINK_NOFOLLOW) != 0) {
    // No memory left tells nothing of what is at the name.
    if (errno == ENOMEM) throw std::system_error(errno, std::generic_category(), "shared object " + objectName);
    return false;
  }
  // The inode test keeps the all-zero identity of a failed nkIdentityOf from matching anything.
  return there.st_ino != 0 && there.st_dev == identity.device && there.st_ino == identity.inode;
}

nkPipeObjectNames nkPipeObjectsOf(const std::string& pipeName) {
  return {pipeName, pipeName + "_1", pipeName + "_2"};
}

void nkCheckPipeDescriptor(int fd, const std::string& objectName, nkPipeObjectKind kind, bool tighten) {
  struct stat status;
  if (::fstat(fd, &status) != 0) throw std::system_error(errno, std::generic_category(), "shared object " + objectName);
  if (!S_ISREG(status.st_mode)) refuse(EINVAL, objectName, "is not a regular file");
  if (status.st_uid != ::geteuid()) refuse(EACCES, objectName, "belongs to another user");
  const auto size = static_cast<std::size_t>(status.st_size);
  // Size 0 passes because the creator may not have sized the object yet; nkPipeObjectMade tells
  // that state apart.
  if (size != 0 && size != expectedSize(kind))
    refuse(EINVAL, objectName,
           std::string("is not ") + kindName(kind) + " (" + std::to_string(size) + " bytes, not " +
               std::to_string(expectedSize(kind)) + ")");
  // Scripts and frames cross the pipe: no other local user may read or drive it.
  if (tighten && (status.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
    throw std::system_error(errno, std::generic_category(), "shared object " + objectName + ": making it private");
}

bool nkPipeObjectMade(int fd) {
  struct stat status;
  nkMadeMark mark = 0;
  // pread fetches the mark without mapping the object or moving the file offset. A short read
  // counts as unfinished.
  return ::fstat(fd, &status) == 0 && status.st_size != 0 &&
         ::pread(fd, &mark, sizeof mark, kMadeMarkOffset) == static_cast<ssize_t>(sizeof mark) &&
         nkMadeMarkFinished(mark);
}

bool nkPipeObjectMade(const std::string& objectName) {
  std::error_code error;
  const nkSharedMemoryFile file = nkSharedMemoryFile::open(objectName, O_RDONLY, error);
  // Every failure to open gives true here, not just a missing object, so the caller goes on to its
  // own open and meets the error there.
  return error || nkPipeObjectMade(file.descriptor());
}

bool nkCheckPipeObject(const std::string& objectName, nkPipeObjectKind kind, bool tighten) {
  std::error_code error;
  // Read-only is enough even for tightening, as fchmod goes by the file's owner and not by the
  // open mode.
  const nkSharedMemoryFile file = nkSharedMemoryFile::open(objectName, O_RDONLY, error);
  if (error == std::errc::no_such_file_or_directory) return false;
  if (error == std::errc::permission_denied) refuse(EACCES, objectName, "belongs to another user");
  if (error == std::errc::too_many_symbolic_link_levels) refuse(ELOOP, objectName, "is a symbolic link");
  if (error) throw std::system_error(error, "shared object " + objectName);
  nkCheckPipeDescriptor(file.descriptor(), objectName, kind, tighten);
  return true;
}
