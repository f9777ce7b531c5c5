#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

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
// Allocates nothing for names that fit the buffer of a look, as a poll's check must.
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

// What our ends' evidence shows of one pipe; `present` is false when its control
// block does not exist. `ourEnds` counts no end that has died.
struct nkPipeState {
  bool present = false;
  bool hostEnd = false;    // a host end of ours lives
  bool peerEnd = false;    // an end of ours holds the secondary side
  bool anyEndOfOurs = false;
  bool hostOfOursLeft = false;  // a host end of ours was here and none lives now
};
nkPipeState nkInspectPipe(const std::string& pipeName);

// The pipes of this user in the shared-memory directory: names whose three objects
// all exist with the pipe's shape, sorted.
std::vector<std::string> nkFindPipes();

// Removes the pipe's objects when nothing of it lives: no end of ours, and no other
// end counted in "ref" once the dead ends of ours are subtracted (a wire-only end
// shows no liveness, so it counts as alive). False, and nothing touched, otherwise.
// With `dryRun` only tells.
bool nkRemoveDeadPipe(const std::string& pipeName, bool dryRun = false);

// Removes whichever of N, N_1, N_2 exist with the pipe's shape, whatever uses them.
void nkRemovePipeObjects(const std::string& pipeName);
