/*
 * Builds and parses channel names, and clears away channels whose ends are gone. The parser
 * accepts only the exact form the builder writes, and the removal relies on it to pass over other
 * names that merely share the prefix.
 */
#include "nkChannelNames.h"

#include <cstdint>
#include <string_view>
#include <system_error>

#include "nkPipeSweeper.h"
#include "nkRandom.h"

namespace {

constexpr std::string_view kChannelPrefix = "nk.channel-";
constexpr std::size_t kPidDigits = 8;
constexpr std::size_t kRandomDigits = 16;

// Highest digit first and padded with zeros, so the width is fixed: 4660 in 8 digits is
// "00001234".
void appendHex(std::string& text, std::uint64_t value, std::size_t digits) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = digits; i-- > 0;) text += kDigits[(value >> (4 * i)) & 0xf];
}

bool hexDigits(std::string_view text) {
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string nkChannelNamePrefix(long hostPid) {
  std::string prefix(kChannelPrefix);
  appendHex(prefix, static_cast<std::uint32_t>(hostPid), kPidDigits);
  prefix += '-';
  return prefix;
}

std::string nkNewChannelName(long hostPid) {
  std::string name = nkChannelNamePrefix(hostPid);
  appendHex(name, nkRandom64(), kRandomDigits);
  return name;
}

long nkChannelHostPid(const std::string& pipeName) {
  const std::string_view name(pipeName);
  // 11 + 8 + 1 + 16 = 36 characters. Checking this first keeps the cuts and the index below within
  // the name.
  if (name.size() != kChannelPrefix.size() + kPidDigits + 1 + kRandomDigits) return -1;
  if (name.substr(0, kChannelPrefix.size()) != kChannelPrefix) return -1;
  const std::string_view pid = name.substr(kChannelPrefix.size(), kPidDigits);
  const std::string_view random = name.substr(kChannelPrefix.size() + kPidDigits + 1);
  if (name[kChannelPrefix.size() + kPidDigits] != '-' || !hexDigits(pid) || !hexDigits(random)) return -1;
  // The digits are already checked, so stoul has a number to read, at most ffffffff.
  return static_cast<long>(std::stoul(std::string(pid), nullptr, 16));
}

std::vector<std::string> nkRemoveDeadChannels() {
  std::vector<std::string> removed;
  for (const std::string& name : nkFindPipeRemains(std::string(kChannelPrefix))) {
    if (nkChannelHostPid(name) < 0) continue;
    // Caught inside the loop, so that one failing channel does not stop the rest.
    try {
      if (nkRemoveDeadPipe(name)) removed.push_back(name);
    } catch (const std::system_error&) {
      // Changed under the look, or not a pipe after all: left as it is.
    }
  }
  return removed;
}
