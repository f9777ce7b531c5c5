#include <nkpipe/nkPipeDirectory.h>

#include <algorithm>
#include <cerrno>

#include <signal.h>
#include <unistd.h>

#include <boost/interprocess/exceptions.hpp>

#include <nkpipe/nkPeerError.h>
#include "nkPipeLockFile.h"
#include "nkPipeName.h"

namespace {

constexpr std::size_t kPidDigits = 8;

bool processExists(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Boost.Interprocess keeps each named object of a pipe as a file of /dev/shm.
bool sharedObjectsExist(const std::string& name) {
  for (const char* suffix : {"", "_1", "_2"}) {
    if (::access(("/dev/shm/" + name + suffix).c_str(), F_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<nkPipeListing> nkPipeDirectory::listPipes() {
  std::vector<nkPipeListing> listings;
  try {
    for (const std::string& name : nkPipeLockFile::knownPipes()) {
      const nkPipeLockFile::Ends ends = nkPipeLockFile::inspect(name);
      if (!ends.any && !sharedObjectsExist(name)) continue;
      nkPipeListing listing;
      listing.name = name;
      listing.hostPid = pidSuffix(name);
      // A zombie or a reused pid holds no end of the pipe, so both tests together.
      listing.hostAlive = listing.hostPid >= 0 ? ends.any && processExists(listing.hostPid) : ends.primary;
      listing.peerAttached = ends.secondary;
      listings.push_back(listing);
    }
  } catch (const boost::interprocess::interprocess_exception& error) {
    throw nkPeerError(nkPeerError::Kind::NoHost, std::string("cannot list the pipes: ") + error.what());
  }
  std::sort(listings.begin(), listings.end(),
            [](const nkPipeListing& a, const nkPipeListing& b) { return a.name < b.name; });
  return listings;
}

std::string nkPipeDirectory::pipeNameFor(long pid, const std::string& base) { return nkPipeNameFor(base, pid); }

long nkPipeDirectory::pidSuffix(const std::string& pipeName) {
  if (pipeName.size() < kPidDigits + 1) return -1;
  const std::size_t start = pipeName.size() - kPidDigits;
  if (pipeName[start - 1] != '_') return -1;
  long pid = 0;
  for (std::size_t i = start; i < pipeName.size(); ++i) {
    const char c = pipeName[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return -1;
    }
    pid = pid * 16 + digit;
  }
  return pid;
}

std::string nkPipeDirectory::onlyRunningHost(const std::string& base) {
  std::vector<std::string> running;
  for (const nkPipeListing& listing : listPipes()) {
    if (listing.hostAlive && listing.hostPid >= 0 && listing.name == pipeNameFor(listing.hostPid, base))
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
