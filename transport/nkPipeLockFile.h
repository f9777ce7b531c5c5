#pragma once

#include <string>
#include <vector>

// Who is alive on a pipe, told by open-file-description locks on a small file per
// pipe name. The kernel drops such locks when their process dies, so a held lock is
// a live end and a free one is a leftover, which the shared objects cannot tell.
// The file lives in a directory of the user's own, is never unlinked (unlinking
// would race with openers) and its bytes are lock slots, never data.
class nkPipeLockFile {
 public:
  enum Slot {
    Gate = 0,           // held exclusively by every open and close while it works
    AnyEnd = 1,         // held shared by every open end for its whole life
    PrimarySide = 2,    // held shared by the open ends of the primary side
    SecondarySide = 3,  // held shared by the open ends of the secondary side
  };

  struct Ends {
    bool any = false;
    bool primary = false;
    bool secondary = false;
  };

  // Opens (creating when missing) the lock file of the pipe; throws
  // interprocess_exception with the reason when it cannot.
  explicit nkPipeLockFile(const std::string& pipeName);
  ~nkPipeLockFile();
  nkPipeLockFile(const nkPipeLockFile&) = delete;
  nkPipeLockFile& operator=(const nkPipeLockFile&) = delete;

  // Locks wait without limit; a held lock converts between shared and exclusive
  // atomically. Unexpected errors throw interprocess_exception.
  void lockExclusive(Slot slot);
  void lockShared(Slot slot);
  bool tryLockExclusive(Slot slot);
  void unlock(Slot slot);
  // True when an open file description other than this one holds the slot.
  bool heldByOthers(Slot slot) const;

  // For tools: the pipe names that have a lock file, and who is alive on one of them
  // (nothing when it has no lock file).
  static std::vector<std::string> knownPipes();
  static Ends inspect(const std::string& pipeName);

 private:
  int fd;
};
