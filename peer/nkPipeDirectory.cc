#include <nkpipe/nkPipeDirectory.h>

#include <fcntl.h>

#include <algorithm>
#include <system_error>

#include <nkpipe/nkPeerError.h>
#include "nkChannelNames.h"
#include "nkFrameSegment.h"
#include "nkLivenessFile.h"
#include "nkPipeName.h"
#include "nkPipeObjects.h"
#include "nkPipeSweeper.h"
#include "nkProcessMaps.h"

namespace nkpipe {

namespace {

// Whether the process that the name carries maps the pipe's control block: the host
// that named the pipe for itself still uses it, whatever it is written in.
bool namedProcessMaps(const std::string& name, long pid) {
  if (pid <= 0) return false;
  const nkLivenessFile block = nkLivenessFile::open(nkPipeObjectsOf(name).controlBlock, O_RDONLY);
  return nkMapsReader().look(std::to_string(pid), nkIdentityOf(block.descriptor()), {}) == nkProcessMapping::Maps;
}

// A pipe that changes while it is looked at is shown by what could be seen.
// `hostProcess` is the latest host end of ours it records.
nkPipeListing listingOf(const std::string& name, pid_t& hostProcess) {
  nkPipeListing listing;
  listing.name = name;
  listing.hostPid = nkPipeNamePid(name);
  hostProcess = 0;
  try {
    const nkPipeState state = nkInspectPipe(name);
    hostProcess = state.hostProcess;
    listing.peerAttached = state.peerEnd;
    if (state.hostEnd) {
      listing.host = nkHostState::Alive;
    } else if (state.hostOfOursLeft || nkRemoveDeadPipe(name, true)) {
      listing.host = nkHostState::Gone;
    } else if (namedProcessMaps(name, listing.hostPid)) {
      listing.host = nkHostState::Alive;
    }
  } catch (const std::system_error&) {
  }
  return listing;
}

}  // namespace

// A channel goes with the pipe whose host made it, and stands alone where no such pipe
// is left, so that what is left of it is seen.
std::vector<nkPipeListing> nkPipeDirectory::listPipes() {
  std::vector<nkPipeListing> listings;
  std::vector<pid_t> hostProcesses;
  std::vector<std::string> channels;
  for (const std::string& name : nkFindPipes()) {
    if (nkChannelHostPid(name) >= 0) {
      channels.push_back(name);
      continue;
    }
    pid_t hostProcess = 0;
    listings.push_back(listingOf(name, hostProcess));
    hostProcesses.push_back(hostProcess);
  }
  for (const std::string& channel : channels) {
    const auto host = std::find(hostProcesses.begin(), hostProcesses.end(), nkChannelHostPid(channel));
    if (host != hostProcesses.end()) {
      listings[static_cast<std::size_t>(host - hostProcesses.begin())].channels.push_back(channel);
      continue;
    }
    pid_t ignored = 0;
    listings.push_back(listingOf(channel, ignored));
  }
  return listings;
}

std::vector<std::string> nkPipeDirectory::removeDeadPipes(bool dryRun) { return removeDeadPipes(dryRun, {}); }

std::vector<std::string> nkPipeDirectory::removeDeadPipes(bool dryRun, const std::string& prefix) {
  std::vector<std::string> removed;
  for (const std::string& name : nkFindPipeRemains(prefix)) {
    try {
      if (nkRemoveDeadPipe(name, dryRun)) removed.push_back(name);
    } catch (const std::system_error&) {
      // Changed under the look, or not a pipe after all: left as it is.
    }
  }
  for (const std::string& segment : nkFrameSegment::removeLeftovers(dryRun, prefix)) removed.push_back(segment);
  return removed;
}

std::string nkPipeDirectory::pipeNameFor(long pid, const std::string& base) { return nkPipeNameFor(base, pid); }

long nkPipeDirectory::pidSuffix(const std::string& pipeName) { return nkPipeNamePid(pipeName); }

std::string nkPipeDirectory::onlyRunningHost(const std::string& base) {
  std::vector<std::string> running;
  for (const nkPipeListing& listing : listPipes()) {
    if (listing.host == nkHostState::Alive && listing.hostPid >= 0 &&
        listing.name == pipeNameFor(listing.hostPid, base))
      running.push_back(listing.name);
  }
  if (running.size() == 1) return running.front();
  if (running.empty())
    throw nkPeerError(nkPeerError::Kind::NoHost, "no host runs with a pipe named " + base + "_<pid>");
  std::string names;
  for (const std::string& name : running) names += (names.empty() ? "" : ", ") + name;
  throw nkPeerError(nkPeerError::Kind::NoHost,
                    std::to_string(running.size()) + " hosts run with a pipe named " + base + "_<pid>: " + names);
}

}  // namespace nkpipe
