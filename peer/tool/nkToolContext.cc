#include "nkToolContext.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

std::function<std::string(const std::string&)> nkWholeNumberAtLeast(long minimum) {
  return [minimum](const std::string& text) -> std::string {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || value < minimum)
      return "wants a whole number of at least " + std::to_string(minimum) + ", not \"" + text + "\"";
    return "";
  };
}

std::string nkToolContext::choosePipe() const {
  if (!pipe.empty()) return pipe;
  if (pid >= 0) return nkPeerClient::pipeNameFor(pid, base);
  return nkPeerClient::onlyRunningHost(base);
}

nkPeerClient nkToolContext::attach() const {
  return nkPeerClient(choosePipe(), std::chrono::milliseconds(timeoutMs));
}

void nkToolContext::status(const std::string& line) const {
  if (!quiet) std::fprintf(stderr, "%s\n", line.c_str());
}
