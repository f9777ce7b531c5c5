/*
 * Builds and parses pipe names that carry a process id, and explains why a name cannot be used.
 * The first two functions mirror each other: base "app" with pid 4660 gives "app_00001234", which
 * parses back to 4660.
 */
#include "nkPipeName.h"

#include <climits>
#include <cstdint>

namespace {
constexpr std::size_t kPidDigits = 8;
constexpr char kDigits[] = "0123456789abcdef";
}  // namespace

std::string nkPipeNameFor(const std::string& base, long pid) {
  const auto id = static_cast<std::uint32_t>(pid);
  std::string name;
  name.reserve(base.size() + 1 + kPidDigits);
  name += base;
  name += '_';
  // Starts at the highest four bits, so leading zeros are kept and the suffix has a fixed width,
  // which the parser relies on.
  for (int shift = 28; shift >= 0; shift -= 4) name += kDigits[(id >> shift) & 0xf];
  return name;
}

long nkPipeNamePid(const std::string& pipeName) {
  if (pipeName.size() < kPidDigits + 1) return -1;
  const std::size_t start = pipeName.size() - kPidDigits;
  // The size test above guarantees that this index exists. The base itself may be empty or hold
  // more underscores.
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

std::string nkPipeNameProblem(const std::string& pipeName) {
  constexpr std::size_t kLongest = NAME_MAX - 2;  // room for "_1" and "_2"
  if (pipeName.empty()) return "it is empty";
  if (pipeName == "." || pipeName == "..") return "it names a directory";
  if (pipeName.find('/') != std::string::npos) return "it holds a \"/\"";
  if (pipeName.size() > kLongest)
    return "it is " + std::to_string(pipeName.size()) + " bytes long, and a pipe's name at most " +
           std::to_string(kLongest) + " (its queues' names add \"_1\" and \"_2\")";
  return "";
}
