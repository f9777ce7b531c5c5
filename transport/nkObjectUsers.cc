#include "nkObjectUsers.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "nkPageMappings.h"
#include "nkPipeObjects.h"
#include "nkProcessMaps.h"

namespace {

// This process's id as /proc names it, which in another PID namespace than /proc's
// is not getpid(); empty when /proc cannot say.
std::string selfInProc() {
  char link[32];
  const ssize_t length = ::readlink("/proc/self", link, sizeof link - 1);
  return length > 0 ? std::string(link, static_cast<std::size_t>(length)) : std::string();
}

bool allDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// Whether the option list holds `option` whole.
bool hasOption(std::string_view options, std::string_view option) {
  for (std::size_t at = 0; (at = options.find(option, at)) != std::string_view::npos; at += option.size()) {
    const std::size_t after = at + option.size();
    const bool starts = at == 0 || options[at - 1] == ',' || options[at - 1] == ' ';
    const bool ends = after == options.size() || options[after] == ',' || options[after] == ' ' ||
                      options[after] == '\n';
    if (starts && ends) return true;
  }
  return false;
}

// Whether the /proc on top at /proc lists only the processes the caller may trace
// (hidepid=2 or 4, by number or by name): those it leaves out could map anything.
bool procHidesProcesses() {
  std::unique_ptr<FILE, int (*)(FILE*)> mounts(std::fopen("/proc/self/mountinfo", "re"), &std::fclose);
  if (!mounts) return true;
  bool hides = false;
  char* line = nullptr;
  std::size_t capacity = 0;
  while (::getline(&line, &capacity, mounts.get()) > 0) {
    // "id parent major:minor root mountpoint options [tags] - type source superoptions"
    const std::string_view text(line);
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string_view::npos; ++field) at = text.find(' ', at + 1);
    if (at == std::string_view::npos || text.compare(at + 1, 6, "/proc ") != 0) continue;
    const std::size_t separator = text.find(" - proc ");
    if (separator == std::string_view::npos) continue;
    const std::string_view options = text.substr(separator);
    hides = false;
    for (const char* option : {"hidepid=2", "hidepid=4", "hidepid=invisible", "hidepid=ptraceable"})
      hides = hides || hasOption(options, option);
  }
  std::free(line);
  return hides;
}

}  // namespace

nkObjectUse nkObjectUsers(int fd, const std::vector<const void*>& ownMappings, std::vector<pid_t>* users) {
  const nkObjectIdentity object = nkIdentityOf(fd);
  if (object.inode == 0) return nkObjectUse::Unknown;
  if (users) users->clear();
  bool unseen = procHidesProcesses();
  {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    if (!proc) return nkObjectUse::Unknown;
    const std::string self = selfInProc();
    const std::vector<const void*> none;
    nkMapsReader reader;
    errno = 0;
    while (const dirent* entry = ::readdir(proc.get())) {
      if (!allDigits(entry->d_name)) continue;
      switch (reader.look(entry->d_name, object, self == entry->d_name ? ownMappings : none)) {
        case nkProcessMapping::Maps:
          if (!users) return nkObjectUse::InUse;
          users->push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
          break;
        case nkProcessMapping::Unreadable:
          unseen = true;  // a later process may still show a user for certain
          break;
        case nkProcessMapping::NoMapping:
          break;
      }
      errno = 0;
    }
    // A listing that broke off left processes unread.
    if (errno != 0) unseen = true;
  }
  if (users && !users->empty()) return nkObjectUse::InUse;
  // The page's count sees what the maps did not show.
  const int elsewhere = nkFirstPageMappingsElsewhere(fd);
  if (elsewhere > 0) return nkObjectUse::InUse;
  if (elsewhere == 0) return nkObjectUse::Unused;
  return unseen ? nkObjectUse::Unknown : nkObjectUse::Unused;
}
