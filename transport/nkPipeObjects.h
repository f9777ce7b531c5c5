#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// The named shared objects of a pipe N and what our ends may do with them. Every
// object is checked before it is used: it must be this user's regular file of the
// pipe's shape (a control block of its size, or a queue of kQueueDepth messages of
// kQueueMessageSize bytes; size 0 while its creator sizes it). Anything else (a
// queue of another pipe, a user's own object, a FIFO, another user's file) is
// refused with std::system_error naming the object and the reason, and is never
// mapped or removed. Looking never blocks: objects are opened with O_NONBLOCK and
// examined with fstat before anything else.
constexpr std::size_t kControlBlockSize = 4096;

// Where the C library keeps named shared objects (shm_open), as files of their names.
inline constexpr char kSharedMemoryDirectory[] = "/dev/shm";

struct nkPipeObjectNames {
  std::string controlBlock;  // N
  std::string firstQueue;    // N_1
  std::string secondQueue;   // N_2
};
nkPipeObjectNames nkPipeObjectsOf(const std::string& pipeName);

enum class nkPipeObjectKind { ControlBlock, Queue };

// Which file an object is, so that an end can tell whether the object at a name is
// still the one it uses: a close may remove it and an open make another meanwhile.
struct nkObjectIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};
// The identity of the file behind `fd`; all zero when fstat fails.
nkObjectIdentity nkIdentityOf(int fd);
// Whether the object at `objectName` is the one of `identity` (false when none is there).
// Throws std::system_error when the system has no memory left to look. Allocates
// nothing otherwise, as a poll's look must.
bool nkStillAtName(const nkObjectIdentity& identity, const std::string& objectName);

// False when no object has that name; true when it has the kind's shape; throws
// otherwise. With `tighten`, an object of this user open to others is made 0600.
bool nkCheckPipeObject(const std::string& objectName, nkPipeObjectKind kind, bool tighten = false);
// The same check on a descriptor of the object already open.
void nkCheckPipeDescriptor(int fd, const std::string& objectName, nkPipeObjectKind kind, bool tighten = false);

// Whether the object behind `fd`, or at the name, is finished: sized, and marked by
// the library as built. The library's own open waits minutes for a maker that died or
// stopped half-way, so our ends look first. An object that is not there counts as
// finished: the open that follows reports it.
bool nkPipeObjectMade(int fd);
bool nkPipeObjectMade(const std::string& objectName);
