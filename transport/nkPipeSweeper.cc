#include "nkPipeSweeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <system_error>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include "nkLibraryFailure.h"
#include "nkLibraryLayouts.h"
#include "nkLivenessFile.h"
#include "nkObjectUsers.h"
#include "nkPatience.h"
#include "nkPipeEndsTable.h"
#include "nkPipeError.h"
#include "nkPipeObjects.h"
#include "nkSharedMemoryFile.h"

namespace bip = boost::interprocess;

namespace {

// How long a sweep waits for a pipe's "mutex" before it counts the pipe as in use.
constexpr nkTimeout kMutexPatience = nkTimeout::of(std::chrono::milliseconds(100));

// "_1" and "_2", which name a pipe's queues after its own name.
constexpr std::size_t kQueueSuffixSize = 2;

std::set<std::string> sharedMemoryEntries() {
  std::set<std::string> entries;
  if (DIR* directory = ::opendir(kSharedMemoryDirectory)) {
    while (const dirent* entry = ::readdir(directory)) {
      if (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) entries.insert(entry->d_name);
    }
    ::closedir(directory);
  }
  return entries;
}

// Whether no process maps the queue (true when it is not there); checked first like
// every object of ours.
bool unmappedQueue(const std::string& queueName) {
  std::error_code error;
  const nkSharedMemoryFile queue = nkSharedMemoryFile::open(queueName, O_RDONLY, error);
  if (error == std::errc::no_such_file_or_directory) return true;
  if (error) throw std::system_error(error, "shared object " + queueName);
  nkCheckPipeDescriptor(queue.descriptor(), queueName, nkPipeObjectKind::Queue);
  return nkObjectUsers(queue.descriptor()) == nkObjectUse::Unused;
}

void removeObject(const std::string& objectName, nkPipeObjectKind kind) {
  try {
    if (nkCheckPipeObject(objectName, kind)) ::shm_unlink(("/" + objectName).c_str());
  } catch (const std::system_error&) {
    // Not this pipe's object: it stays.
  }
}

}  // namespace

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
  if (!nkPipeObjectMade(file.descriptor())) return state;
  nkFromLibrary(name, false, [&] {
    bip::managed_shared_memory block(bip::open_only, name.c_str());
    const auto* table = nkEndsTableIn(block);
    const auto* ref = block.find<std::uint32_t>("ref").first;
    state.hostEnd = table && nkHostEndLives(*table, file);
    if (state.hostEnd) state.hostFeatures = table->features.load();
    if (table) state.hostProcess = table->hostProcess.load();
    // Ends beyond ours may be a wire-only host that came after ours left.
    state.hostOfOursLeft = !state.hostEnd && table && ref && table->host.load() != 0 &&
                           nkWireOnlyEnds(*table, __atomic_load_n(ref, __ATOMIC_SEQ_CST)) == 0;
  });
  return state;
}

std::vector<std::string> nkFindPipes() {
  const std::set<std::string> entries = sharedMemoryEntries();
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

std::vector<std::string> nkFindPipeRemains(const std::string& prefix) {
  std::set<std::string> remains;
  for (const std::string& entry : sharedMemoryEntries()) {
    if (entry.size() <= kQueueSuffixSize || entry.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string pipeName = entry.substr(0, entry.size() - kQueueSuffixSize);
    const nkPipeObjectNames objects = nkPipeObjectsOf(pipeName);
    if (entry != objects.firstQueue && entry != objects.secondQueue) continue;
    try {
      if (nkCheckPipeObject(entry, nkPipeObjectKind::Queue)) remains.insert(pipeName);
    } catch (const std::system_error&) {
      // Not a queue of this user's: not ours to sweep.
    }
  }
  return {remains.begin(), remains.end()};
}

bool nkRemoveDeadPipe(const std::string& pipeName, bool dryRun) {
  const nkPipeObjectNames objects = nkPipeObjectsOf(pipeName);
  // Both are checked, so that either refuses what is not the pipe's.
  const bool firstQueue = nkCheckPipeObject(objects.firstQueue, nkPipeObjectKind::Queue);
  const bool queues = nkCheckPipeObject(objects.secondQueue, nkPipeObjectKind::Queue) || firstQueue;
  if (!nkCheckPipeObject(objects.controlBlock, nkPipeObjectKind::ControlBlock)) {
    // Queues without their control block, left by an end that died while it removed
    // them: no end can join them any more, and an end that still maps them (one that
    // closes now) is left to remove them itself. A block made meanwhile is another
    // pipe's.
    const bool dead = queues && unmappedQueue(objects.firstQueue) && unmappedQueue(objects.secondQueue);
    if (dead && !dryRun) {
      removeObject(objects.firstQueue, nkPipeObjectKind::Queue);
      removeObject(objects.secondQueue, nkPipeObjectKind::Queue);
    }
    return dead;
  }
  nkLivenessFile file = nkLivenessFile::open(objects.controlBlock);
  nkCheckPipeDescriptor(file.descriptor(), objects.controlBlock, nkPipeObjectKind::ControlBlock);
  nkLivenessFile::Slot gate = file.slot(nkLivenessSlot::Gate);
  if (!gate.try_lock()) return false;
  std::unique_lock<nkLivenessFile::Slot> holding(gate, std::adopt_lock);
  if (file.allEnds().heldByOthers() || file.slot(nkLivenessSlot::Host).heldByOthers()) return false;

  // The process id in a name is a naming habit, not evidence: the maps and "ref" tell.
  bool dead = false;
  {
    if (!nkPipeObjectMade(file.descriptor())) return false;  // still being made, or left half-made
    const std::string& name = objects.controlBlock;
    auto block = nkFromLibrary(name, false, [&] { return bip::managed_shared_memory(bip::open_only, name.c_str()); });
    // Where the OS can tell, it outweighs the counts: an end that maps the block lives
    // or is still being made (not counted yet), and once nobody but this look maps it,
    // every count in "ref" is stale.
    const nkObjectUse users = nkObjectUsers(file.descriptor(), {block.get_address()});
    if (users == nkObjectUse::InUse) return false;
    std::uint32_t* ref = nullptr;
    bip::interprocess_mutex* mutex = nullptr;
    nkPipeEndsTable* table = nullptr;
    nkFromLibrary(name, false, [&] {
      ref = block.find<std::uint32_t>("ref").first;
      mutex = block.find<bip::interprocess_mutex>("mutex").first;
      table = nkEndsTableIn(block);
    });
    if (users == nkObjectUse::Unused) {
      dead = true;
    } else if (!ref || !mutex) {
      dead = true;  // no open ever finished on it
    } else {
      bool locked = false;
      try {
        locked = nkTryWithin(kMutexPatience, nullptr,
                             [&] { return nkFromLibrary(name, false, [&] { return nkTryLockUnlessLost(*mutex); }); });
      } catch (const std::system_error& error) {
        // A holder of "mutex" died: no end can count on this block again.
        if (error.code() != nkPipeErrc::lockLost) throw;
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
  removeObject(objects.controlBlock, nkPipeObjectKind::ControlBlock);
  removeObject(objects.firstQueue, nkPipeObjectKind::Queue);
  removeObject(objects.secondQueue, nkPipeObjectKind::Queue);
}
