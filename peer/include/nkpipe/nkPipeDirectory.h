#pragma once

#include <string>
#include <vector>

// One pipe on this machine as a tool sees it. hostPid is -1 when the name carries
// no process-id suffix.
struct nkPipeListing {
  std::string name;
  long hostPid = -1;
  bool hostAlive = false;
  bool peerAttached = false;
};

// Finds pipes and hosts for a peer: which pipes exist, who lives on them, and the
// name a host with a given process id opens. Reads only the pipes' lock files and
// /dev/shm; holds no state.
class nkPipeDirectory {
 public:
  nkPipeDirectory() = delete;

  // Pipes that have a live end or whose shared objects are still in /dev/shm,
  // sorted by name. A pid-suffixed pipe's host is alive when that process exists
  // and an end of the pipe is open; one without a suffix, when its primary side is
  // open. Throws nkPeerError (NoHost) when the lock directory cannot be read.
  static std::vector<nkPipeListing> listPipes();

  // base + "_" + the pid as 8 lowercase hexadecimal digits: the host's default name.
  static std::string pipeNameFor(long pid, const std::string& base = "scene");

  // The process id in a name that ends in "_" and 8 lowercase hexadecimal digits;
  // -1 for any other name.
  static long pidSuffix(const std::string& pipeName);

  // The one pipe named base_<pid> whose host is alive; throws nkPeerError (NoHost)
  // naming the candidates when there are none or several.
  static std::string onlyRunningHost(const std::string& base = "scene");
};
