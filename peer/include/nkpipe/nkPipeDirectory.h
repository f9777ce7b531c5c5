#pragma once

#include <nkpipe/nkVersion.h>

#include <string>
#include <vector>

// The transport's, installed beside this header: kDefaultPipeBase.
#include "nkPipeBase.h"

namespace nkpipe {

// What a tool can tell of a pipe's host. Unknown: neither our ends' evidence nor the
// OS's tells (its host may be one written from the wire format alone).
enum class nkHostState { Alive, Gone, Unknown };

// One pipe on this machine as a tool sees it. hostPid is -1 when the name carries
// no process-id suffix.
struct nkPipeListing {
  std::string name;
  long hostPid = -1;
  nkHostState host = nkHostState::Unknown;
  bool peerAttached = false;  // a peer of ours holds the secondary side
  // The private channels of the pipe's host, one for each peer of ours served on one.
  std::vector<std::string> channels;
};

// Finds pipes and hosts for a peer: which pipes exist, who lives on them, and the
// name a host with a given process id opens. Reads only the pipes' objects; holds
// no state.
class nkPipeDirectory {
 public:
  nkPipeDirectory() = delete;

  // The user's pipes found by their three shared objects, sorted by name. The host
  // is Alive while a host end of ours holds the pipe or the process its name carries
  // maps the pipe's control block, Gone when nothing of the pipe lives (no end of
  // ours, and no process maps it, or where the OS cannot tell, no end is counted),
  // else Unknown.
  static std::vector<nkPipeListing> listPipes();

  // Removes every pipe of the user whose ends are all gone, never a live one, also what
  // is left of one that an end died while removing, and the shared-frame segments
  // whose hosts are gone, and returns their names; with dryRun only names them. With
  // a prefix, only the names that begin with it.
  static std::vector<std::string> removeDeadPipes(bool dryRun = false);
  static std::vector<std::string> removeDeadPipes(bool dryRun, const std::string& prefix);

  // base + "_" + the pid as 8 lowercase hexadecimal digits: the host's default name.
  static std::string pipeNameFor(long pid, const std::string& base = kDefaultPipeBase);

  // The process id in a name that ends in "_" and 8 lowercase hexadecimal digits;
  // -1 for any other name.
  static long pidSuffix(const std::string& pipeName);

  // The one pipe named base_<pid> whose host is alive; throws nkPeerError (NoHost)
  // naming the candidates when there are none or several.
  static std::string onlyRunningHost(const std::string& base = kDefaultPipeBase);
};

}  // namespace nkpipe
