/*
 * Checks option values while the command line is parsed, then turns the parsed pipe options into a
 * pipe name and an attached client. The checkers run first, under CLI11, so the context's methods
 * work on values that have passed them. attach() goes through choosePipe(), which reports a bad
 * choice as a usage error.
 */
#include "nkToolContext.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

using nkpipe::nkChoosePipe;
using nkpipe::nkPeerClient;

std::function<std::string(const std::string&)> nkWholeNumberAtLeast(long minimum) {
  return [minimum](const std::string& text) -> std::string {
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // For "12ms" `end` stops at the m. An empty text leaves `end` on the terminator with value 0,
    // so it needs its own test.
    if (text.empty() || *end != '\0' || errno == ERANGE || value < minimum)
      return "wants a whole number of at least " + std::to_string(minimum) + ", not \"" + text + "\"";
    return "";
  };
}

std::string nkTimeoutValue(const std::string& text) {
  if (text == "none") return "0";
  if (text == "0")
    throw CLI::ValidationError("0 would end every wait at once; give a number of milliseconds of at least 1, or none "
                               "for no limit");
  const std::string problem = nkWholeNumberAtLeast(1)(text);
  if (!problem.empty()) throw CLI::ValidationError(problem + ", or none for no limit");
  return text;
}

std::string nkToolContext::choosePipe() const {
  try {
    // An empty name and a negative pid stand for options that were not given.
    return nkChoosePipe(pipe.empty() ? std::nullopt : std::optional<std::string>(pipe),
                        pid >= 0 ? std::optional<long>(pid) : std::nullopt, base);
  } catch (const std::invalid_argument& error) {
    throw nkToolUsageError(error.what());
  }
}

nkPeerClient nkToolContext::attach() const {
  return nkPeerClient(choosePipe(), std::chrono::milliseconds(timeoutMs));
}

void nkToolContext::status(const std::string& line) const {
  if (!quiet) std::fprintf(stderr, "%s\n", line.c_str());
}
