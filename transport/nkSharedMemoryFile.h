#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <system_error>

// An owned descriptor of a named shared object (shm_open), movable, never copied;
// the destructor closes it. Empty when default-constructed, moved from or released.
//
// Every open is the same safe kind: it never follows a link nor blocks (a FIFO or a
// device planted at the name), is closed on exec, and never takes a standard stream's
// number, which a process started with one closed would print into. What it opened
// is the caller's to check.
class nkSharedMemoryFile {
 public:
  nkSharedMemoryFile() noexcept = default;
  // Opens the object of that name with `flags` (O_RDONLY, O_RDWR, O_RDWR | O_CREAT |
  // O_EXCL, ...), making it with `mode`. Throws std::system_error carrying errno and
  // naming the object.
  static nkSharedMemoryFile open(const std::string& objectName, int flags, mode_t mode = 0600);
  // The same without throwing or allocating, for looks that run on every poll: an
  // empty file, and errno's code in `error`, where the system refuses.
  static nkSharedMemoryFile open(const std::string& objectName, int flags, std::error_code& error) noexcept;

  ~nkSharedMemoryFile();
  nkSharedMemoryFile(nkSharedMemoryFile&& other) noexcept;
  nkSharedMemoryFile& operator=(nkSharedMemoryFile&& other) noexcept;
  nkSharedMemoryFile(const nkSharedMemoryFile&) = delete;
  nkSharedMemoryFile& operator=(const nkSharedMemoryFile&) = delete;

  explicit operator bool() const noexcept { return fd >= 0; }
  int descriptor() const noexcept { return fd; }
  // Gives the descriptor up without closing it (-1 when empty); the file is empty.
  int release() noexcept;

  // A byte range of the file, locked with open-file-description locks: Lockable and
  // SharedLockable, so that std::unique_lock and std::shared_lock hold it. lock()
  // waits and the try_ forms do not; both throw std::system_error when the system
  // fails. An unlock never throws: it runs in lock holders' destructors, and the
  // kernel drops every lock of the description when its last descriptor closes.
  class Range {
   public:
    void lock();
    bool try_lock();
    void unlock() noexcept;
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared() noexcept;
    // Whether an open file description other than this one holds any of the range.
    bool heldByOthers() const;

   private:
    friend class nkSharedMemoryFile;
    Range(int fd, off_t offset, off_t length) noexcept : fd(fd), offset(offset), length(length) {}
    int fd;  // borrowed from the file, which must outlive the range's locks
    off_t offset;
    off_t length;
  };
  Range range(off_t offset, off_t length) const noexcept { return Range(fd, offset, length); }

 private:
  explicit nkSharedMemoryFile(int fd) noexcept : fd(fd) {}
  void close() noexcept;

  int fd = -1;
};
