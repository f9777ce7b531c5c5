#include <nkpipe/nkPipeDirectory.h>

#include <fcntl.h>

#include <system_error>

#include <nkpipe/nkPeerError.h>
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
nkPipeListing listingOf(const std::string& name) {
  nkPipeListing listing;
  listing.name = name;
  listing.hostPid = nkPipeNamePid(name);
  try {
    const nkPipeState state = nkInspectPipe(name);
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

std::vector<nkPipeListing> nkPipeDirectory::listPipes() {
  std::vector<nkPipeListing> listings;
  for (const std::string& name : nkFindPipes()) listings.push_back(listingOf(name));
  return listings;
}

std::vector<std::string> nkPipeDirectory::removeDeadPipes(bool dryRun) {
  std::vector<std::string> removed;
  for (const std::string& name : nkFindPipes()) {
    try {
      if (nkRemoveDeadPipe(name, dryRun)) removed.push_back(name);
    } catch (const std::system_error&) {
      // Changed under the look, or not a pipe after all: left as it is.
    }
  }
  for (const std::string& segment : nkFrameSegment::removeLeftovers(dryRun)) removed.push_back(segment);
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
