#include "nkPipeObjects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <system_error>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include "nkLibraryLayouts.h"
#include "nkLivenessFile.h"
#include "nkPipeEndsTable.h"
#include "nkPipeMessage.h"
#include "nkSharedMemoryFile.h"

namespace bip = boost::interprocess;

namespace {

// How long a clean-up waits for a pipe's "mutex" before it counts the pipe as in use.
constexpr int kMutexPatienceMs = 100;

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

bool nkStillAtName(const nkObjectIdentity& identity, const std::string& objectName) {
  std::error_code error;
  const nkSharedMemoryFile current = nkSharedMemoryFile::open(objectName, O_RDONLY, error);
  if (error) return false;
  const nkObjectIdentity there = nkIdentityOf(current.descriptor());
  return there.inode != 0 && there.device == identity.device && there.inode == identity.inode;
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
  return ::fstat(fd, &status) == 0 && status.st_size != 0 &&
         ::pread(fd, &mark, sizeof mark, kMadeMarkOffset) == static_cast<ssize_t>(sizeof mark) &&
         nkMadeMarkFinished(mark);
}

bool nkPipeObjectMade(const std::string& objectName) {
  std::error_code error;
  const nkSharedMemoryFile file = nkSharedMemoryFile::open(objectName, O_RDONLY, error);
  return error || nkPipeObjectMade(file.descriptor());
}

bool nkCheckPipeObject(const std::string& objectName, nkPipeObjectKind kind, bool tighten) {
  std::error_code error;
  const nkSharedMemoryFile file = nkSharedMemoryFile::open(objectName, O_RDONLY, error);
  if (error == std::errc::no_such_file_or_directory) return false;
  if (error == std::errc::permission_denied) refuse(EACCES, objectName, "belongs to another user");
  if (error == std::errc::too_many_symbolic_link_levels) refuse(ELOOP, objectName, "is a symbolic link");
  if (error) throw std::system_error(error, "shared object " + objectName);
  nkCheckPipeDescriptor(file.descriptor(), objectName, kind, tighten);
  return true;
}

nkPipeState nkInspectPipe(const std::string& pipeName) {
  nkPipeState state;
  const std::string& name = nkPipeObjectsOf(pipeName).controlBlock;
  if (!nkCheckPipeObject(name, nkPipeObjectKind::ControlBlock)) return state;
  nkLivenessFile file;
  try {
    file = nkLivenessFile::open(name);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return state;
    throw;
  }
  nkCheckPipeDescriptor(file.descriptor(), name, nkPipeObjectKind::ControlBlock);
  state.present = true;
  state.peerEnd = file.slot(nkLivenessSlot::SecondarySide).heldByOthers();
  state.anyEndOfOurs = file.allEnds().heldByOthers();
  if (nkPipeObjectMade(file.descriptor())) {
    bip::managed_shared_memory block(bip::open_only, name.c_str());
    const auto* table = nkEndsTableIn(block);
    const auto* ref = block.find<std::uint32_t>("ref").first;
    state.hostEnd = table && nkHostEndLives(*table, file);
    if (state.hostEnd) return state;
    // Ends beyond ours may be a wire-only host that came after ours left.
    state.hostOfOursLeft = table && ref && table->host.load() != 0 &&
                           nkWireOnlyEnds(*table, __atomic_load_n(ref, __ATOMIC_SEQ_CST)) == 0;
  }
  return state;
}

std::vector<std::string> nkFindPipes() {
  std::set<std::string> entries;
  if (DIR* directory = ::opendir(kSharedMemoryDirectory)) {
    while (const dirent* entry = ::readdir(directory)) {
      if (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) entries.insert(entry->d_name);
    }
    ::closedir(directory);
  }
  std::vector<std::string> pipes;
  for (const std::string& name : entries) {
    const nkPipeObjectNames objects = nkPipeObjectsOf(name);
    if (!entries.count(objects.firstQueue) || !entries.count(objects.secondQueue)) continue;
    try {
      if (nkCheckPipeObject(objects.controlBlock, nkPipeObjectKind::ControlBlock) &&
          nkCheckPipeObject(objects.firstQueue, nkPipeObjectKind::Queue) &&
          nkCheckPipeObject(objects.secondQueue, nkPipeObjectKind::Queue))
        pipes.push_back(name);
    } catch (const std::system_error&) {
      // Not a pipe of this user's: nothing to show.
    }
  }
  return pipes;
}

bool nkRemoveDeadPipe(const std::string& pipeName, bool dryRun) {
  const nkPipeObjectNames objects = nkPipeObjectsOf(pipeName);
  // Both are checked, so that either refuses what is not the pipe's.
  const bool firstQueue = nkCheckPipeObject(objects.firstQueue, nkPipeObjectKind::Queue);
  const bool queues = nkCheckPipeObject(objects.secondQueue, nkPipeObjectKind::Queue) || firstQueue;
  if (!nkCheckPipeObject(objects.controlBlock, nkPipeObjectKind::ControlBlock)) {
    // Queues without their control block: no end can join them any more.
    if (queues && !dryRun) nkRemovePipeObjects(pipeName);
    return queues;
  }
  nkLivenessFile file = nkLivenessFile::open(objects.controlBlock);
  nkCheckPipeDescriptor(file.descriptor(), objects.controlBlock, nkPipeObjectKind::ControlBlock);
  nkLivenessFile::Slot gate = file.slot(nkLivenessSlot::Gate);
  if (!gate.try_lock()) return false;
  std::unique_lock<nkLivenessFile::Slot> holding(gate, std::adopt_lock);
  if (file.allEnds().heldByOthers() || file.slot(nkLivenessSlot::Host).heldByOthers()) return false;

  // The process id in a name is a naming habit, not evidence: only "ref" tells.
  bool dead = false;
  {
    if (!nkPipeObjectMade(file.descriptor())) return false;  // still being made, or left half-made
    bip::managed_shared_memory block(bip::open_only, objects.controlBlock.c_str());
    auto* ref = block.find<std::uint32_t>("ref").first;
    auto* mutex = block.find<bip::interprocess_mutex>("mutex").first;
    auto* table = nkEndsTableIn(block);
    if (!ref || !mutex) {
      dead = true;  // no open ever finished on it
    } else {
      const auto patience = boost::posix_time::microsec_clock::universal_time() +
                            boost::posix_time::milliseconds(kMutexPatienceMs);
      bool locked = false;
      try {
        locked = mutex->timed_lock(patience);
      } catch (const bip::interprocess_exception&) {
        // A holder of "mutex" died: no end can count on this block again.
        dead = true;
      }
      if (locked) {
        std::lock_guard<bip::interprocess_mutex> counting(*mutex, std::adopt_lock);
        // Every end of ours in the table is gone: only ends beyond them keep the pipe.
        dead = table ? nkWireOnlyEnds(*table, *ref) == 0 : *ref == 0;
      } else if (!dead) {
        return false;
      }
    }
  }
  if (dead && !dryRun) nkRemovePipeObjects(pipeName);
  return dead;
}

void nkRemovePipeObjects(const std::string& pipeName) {
  const nkPipeObjectNames objects = nkPipeObjectsOf(pipeName);
  const std::pair<const std::string*, nkPipeObjectKind> all[] = {
      {&objects.controlBlock, nkPipeObjectKind::ControlBlock},
      {&objects.firstQueue, nkPipeObjectKind::Queue},
      {&objects.secondQueue, nkPipeObjectKind::Queue}};
  for (const auto& [name, kind] : all) {
    try {
      if (nkCheckPipeObject(*name, kind)) ::shm_unlink(("/" + *name).c_str());
    } catch (const std::system_error&) {
      // Not this pipe's object: it stays.
    }
  }
}
