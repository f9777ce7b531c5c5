#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// What lives on this user's pipes, and the removal of what does not. Every object is
// checked first (nkPipeObjects.h), and nothing that is not a pipe's own is removed;
// whatever cannot be told counts as alive. A lock that another process holds is
// waited for only the sweep's patience, so that a process stopped while it holds one
// leaves its pipe in place instead of stopping the sweep. What fails, or is refused,
// throws std::system_error with errno or the pipe's own code (nkPipeError.h).

// What our ends' evidence shows of one pipe; `present` is false when its control
// block does not exist. No end that has died counts.
struct nkPipeState {
  bool present = false;
  bool hostEnd = false;    // a host end of ours lives
  bool peerEnd = false;    // an end of ours holds the secondary side
  bool anyEndOfOurs = false;
  bool hostOfOursLeft = false;  // a host end of ours was here and none lives now
  std::uint64_t hostFeatures = 0;  // what the live host end of ours advertises
  pid_t hostProcess = 0;           // the latest host end of ours, alive or not (0: none seen)
};
nkPipeState nkInspectPipe(const std::string& pipeName);

// The pipes of this user in the shared-memory directory: names whose three objects
// all exist with the pipe's shape, sorted.
std::vector<std::string> nkFindPipes();
// The names beginning with `prefix` of which a queue of this user's with the pipe's
// shape is left, sorted: every whole pipe, and what an end left that died while it
// made or removed one (its control block or a queue already gone), for a sweep.
std::vector<std::string> nkFindPipeRemains(const std::string& prefix = {});

// Removes the pipe's objects when nothing of it lives: no end of ours, and either no
// process but this look maps the control block (nkObjectUsers.h), or, where the OS
// cannot tell, no other end counted in "ref" once the dead ends of ours are
// subtracted. An end that maps the block keeps the pipe, counted or not (it may be
// still making it). Queues whose control block is gone go once no process maps them.
// False, and nothing touched, otherwise. With `dryRun` only tells.
bool nkRemoveDeadPipe(const std::string& pipeName, bool dryRun = false);

// Removes whichever of N, N_1, N_2 exist with the pipe's shape, whatever uses them.
void nkRemovePipeObjects(const std::string& pipeName);
