/*
 * Finds shared-memory objects by listing directories and reading links, without opening the
 * objects themselves. One function goes through a process's descriptors in /proc, two look in the
 * shared-memory directory. The child made at the end holds one segment and writes its name, so
 * there is a process to ask about.
 */
#include "nkHeldSegments.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "nkFrameSegment.h"
#include "nkPipeObjects.h"

std::vector<std::string> nkSegmentsHeldBy(pid_t pid) {
  const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
  const std::string prefix = std::string(kSharedMemoryDirectory) + "/" + kFrameSegmentPrefix;
  std::vector<std::string> names;
  DIR* listing = ::opendir(descriptors.c_str());
  // A process that is gone or may not be read gives an empty list, just like one that holds no
  // segment.
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing)) {
    char target[256];
    // readlink adds no terminator, so the string below is built from the returned length.
    const ssize_t length = ::readlink((descriptors + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string path(target, static_cast<std::size_t>(length));
    // An object removed while still open shows as "<path> (deleted)".
    if (path.compare(0, prefix.size(), prefix) == 0 && path.find(' ') == std::string::npos)
      names.push_back(path.substr(std::string(kSharedMemoryDirectory).size() + 1));
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

bool nkSharedObjectExists(const std::string& name) {
  struct stat status;
  // lstat does not follow links, so a symbolic link whose target is gone still counts as an entry.
  return ::lstat((std::string(kSharedMemoryDirectory) + "/" + name).c_str(), &status) == 0;
}

std::vector<std::string> nkSharedObjectNames() {
  std::vector<std::string> names;
  if (DIR* listing = ::opendir(kSharedMemoryDirectory)) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
  }
  std::sort(names.begin(), names.end());
  return names;
}

nkChildProcess nkSegmentMaker(uid_t user) {
  return nkChildProcess([user](nkParentLink& link) {
    // Groups go before the user id, since a process that has given up root can no longer change
    // them. The last setuid(0) has to fail: if it succeeds, root was not really given up.
    if (user != ::geteuid() &&
        (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0 || ::setuid(0) == 0))
      return 3;
    const nkFrameSegment segment = nkFrameSegment::create(16, 8, 3);
    link.writeLine(nkFrameSegment::nameFor(segment.header().id));
    // Waiting here keeps `segment` in scope, and so held, until the parent writes a line or closes
    // its side.
    std::string line;
    link.readLine(line);
    return 0;
  });
}
