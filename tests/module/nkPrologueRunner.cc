/*
 * Finds the channel and the script's size in a prologue's text, then reads the script from that
 * descriptor and appends the report to it. The returned runner captures its nkPrologueRunner,
 * which must outlive it.
 */
#include "nkPrologueRunner.h"

#include <stdexcept>

#include <unistd.h>

namespace {

// The number after `name` in the prologue's namespace literal, as "'size': 12".
std::optional<long> numberNamed(const std::string& prologue, const std::string& name) {
  const std::string label = "'" + name + "': ";
  // The last occurrence counts, so the same label earlier in the text is passed over; stol then
  // stops at the first character after the digits.
  const std::size_t at = prologue.rfind(label);
  if (at == std::string::npos) return std::nullopt;
  return std::stol(prologue.substr(at + label.size()));
}

}  // namespace

nkHostStandIn::ScriptRunner nkPrologueRunner::runner() {
  return [this](const char* text) {
    const std::string prologue(text);
    scripts.push_back(prologue);
    const std::optional<long> channel = numberNamed(prologue, "channel");
    const std::optional<long> size = numberNamed(prologue, "size");
    if (!channel || !size) return succeeded;
    lastChannel = static_cast<int>(*channel);
    std::string script(static_cast<std::size_t>(*size), '\0');
    if (::pread(static_cast<int>(*channel), script.data(), script.size(), 0) != *size)
      throw std::runtime_error("the prologue's channel does not hold the script");
    checked.push_back(script);
    if (const std::optional<std::string> report = reportFor ? reportFor(script) : std::nullopt) {
      // Written at offset size, directly behind the script: after 12 bytes of script the report
      // starts at byte 12.
      if (::pwrite(static_cast<int>(*channel), report->data(), report->size(), *size) !=
          static_cast<ssize_t>(report->size()))
        throw std::runtime_error("cannot write the report into the prologue's channel");
    }
    return succeeded;
  };
}
