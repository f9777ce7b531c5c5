/*
 * Settles which pipe to use: a whole name is returned as given, a pid is combined with the base
 * name, and with neither the directory must find exactly one running host.
 */
#include <nkpipe/nkPipeChooser.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <nkpipe/nkPipeDirectory.h>

namespace nkpipe {

std::string nkChoosePipe(const std::optional<std::string>& exactName, std::optional<long> hostPid,
                         const std::string& base) {
  if (exactName) {
    if (hostPid) throw std::invalid_argument("give pipe or pid, not both");
    // A base equal to the default counts as not given, so it may accompany a whole name.
    if (base != kDefaultPipeBase)
      throw std::invalid_argument(
          "name is the base name for pid or for the only running host; with pipe, give the whole name in pipe");
    if (exactName->empty()) throw std::invalid_argument("pipe must not be empty");
    return *exactName;
  }
  if (base.empty()) throw std::invalid_argument("name must not be empty");
  if (hostPid) {
    // Refuses 0, negatives and anything above 2147483647 before a name is built from it.
    if (*hostPid <= 0 || *hostPid > std::numeric_limits<std::int32_t>::max())
      throw std::invalid_argument("pid " + std::to_string(*hostPid) + " is no process id");
    return nkPipeDirectory::pipeNameFor(*hostPid, base);
  }
  return nkPipeDirectory::onlyRunningHost(base);
}

}  // namespace nkpipe
