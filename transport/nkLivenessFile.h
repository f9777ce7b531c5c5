#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>

#include "nkSharedMemoryFile.h"

// Who is alive on a pipe, told by open-file-description locks on one-byte ranges of
// the control block's own file, far past its data. The kernel drops such a lock when
// the last descriptor of its description closes, so a held range is a live end of
// ours and a free one an end that left or died. The file is the pipe's own object:
// another user cannot make it first (its checks refuse it), nothing else needs
// creating, and nothing is left behind when the pipe's objects are removed.
// A frame segment's maker holds the Host slot of the segment's own object the same
// way, so that a segment left by a host that died is known by its free slot.
//
// A process that forks keeps its locks: the child's copies of every liveness
// descriptor are closed at the fork, and an nkLivenessFile in the child is inert (it
// neither locks, unlocks nor closes), so a child can neither hold nor release the
// parent's locks. A copy that a fork in another thread takes while a file is being
// opened or closed escapes that close; the file lets go of every lock before it
// closes, so such a copy holds none once the parent's file is gone.
enum class nkLivenessSlot : off_t {
  Gate = 0,           // exclusive while an open, close or clean-up decides
  Host = 1,           // exclusive by the one host end of ours, a sign for a quick look
  PrimarySide = 2,    // shared by our ends of the primary side
  SecondarySide = 3,  // shared by our ends of the secondary side
  FirstEnd = 16,      // exclusive, one per end of ours, kMaxOurEnds of them
};
constexpr int kMaxOurEnds = 64;

// A pipe's control block (or a frame segment) opened as a liveness file: an owned
// descriptor of the object, movable, never copied, whose slots are lock ranges.
// Empty when default-constructed or moved from. Failures of the system calls throw
// std::system_error carrying errno.
class nkLivenessFile {
 public:
  nkLivenessFile() noexcept = default;
  // Opens the shared object of that name (a pipe's control block, a frame segment)
  // as nkSharedMemoryFile opens, read-write unless `flags` say otherwise: O_RDONLY
  // only looks at the locks, O_RDWR | O_CREAT | O_EXCL makes the object, 0600. The
  // caller checks what it opened.
  static nkLivenessFile open(const std::string& objectName, int flags = O_RDWR);
  ~nkLivenessFile();
  nkLivenessFile(nkLivenessFile&& other) noexcept;
  nkLivenessFile& operator=(nkLivenessFile&& other) noexcept;
  nkLivenessFile(const nkLivenessFile&) = delete;
  nkLivenessFile& operator=(const nkLivenessFile&) = delete;

  explicit operator bool() const noexcept { return static_cast<bool>(file); }
  int descriptor() const noexcept { return file.descriptor(); }
  // True in a child process that inherited this file from the process that opened it.
  bool inherited() const noexcept;

  // One slot: Lockable and SharedLockable, so that std::unique_lock and
  // std::shared_lock hold it; its unlocks never throw.
  using Slot = nkSharedMemoryFile::Range;
  Slot slot(nkLivenessSlot which) const { return file.range(offsetOf(which), 1); }
  Slot endSlot(int index) const { return file.range(offsetOf(nkLivenessSlot::FirstEnd) + index, 1); }
  // Every end slot at once: held by others when any end of ours but this one lives.
  Slot allEnds() const { return file.range(offsetOf(nkLivenessSlot::FirstEnd), kMaxOurEnds); }

 private:
  explicit nkLivenessFile(nkSharedMemoryFile opened) noexcept;
  static off_t offsetOf(nkLivenessSlot which);
  void release() noexcept;

  nkSharedMemoryFile file;
  pid_t owner = 0;
};
