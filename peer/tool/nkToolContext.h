#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>
#include <nkpipe/nkPeerClient.h>

// Exit codes of nkpipe, one per reason a caller can act on.
enum nkToolExitCode {
  kToolSuccess = 0,
  kToolFileError = 1,  // a script could not be read or a frame not written
  kToolUsageError = 2,
  kToolNoHost = 3,
  kToolHostGone = 4,
  kToolTimeout = 5,
  kToolBusy = 6,
  kToolBadReply = 7,
  kToolScriptFailed = 8,   // the host ran the script and it failed
  kToolRequestFailed = 9,  // the host answered that the request failed
  kToolAllSlotsLent = 10,  // every shared frame slot is lent to this peer
  kToolOutOfResources = 11,  // too many open files, or no memory
  kToolInternalError = 12,   // a failure that is none of the above: a fault of the tool's
  kToolLimitReached = 13,    // the host serves as many peers on private channels as its limit allows
};

// A command line that asks for something the tool does not do (exit 2).
struct nkToolUsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file the tool could not read or write (exit 1).
struct nkToolFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Checks an option's value: a whole decimal number of at least `minimum`.
std::function<std::string(const std::string&)> nkWholeNumberAtLeast(long minimum);

// --timeout's value as the context keeps it: milliseconds of at least 1, or "none"
// for no limit, kept as 0 (the client's spelling of it). Throws CLI::ValidationError
// for anything else, 0 included, which would end every wait at once.
std::string nkTimeoutValue(const std::string& text);

// What every command may use: the pipe options as parsed, and where status lines go.
struct nkToolContext {
  std::string pipe;
  long pid = -1;
  std::string base = nkpipe::kDefaultPipeBase;
  long timeoutMs = 5000;  // 0: no limit
  bool quiet = false;
  // The tool's whole command line as defined, for the commands that describe it.
  const CLI::App* commandLine = nullptr;

  // The pipe the options name: --pipe, else base_<pid>, else the one running host
  // of the base name.
  std::string choosePipe() const;
  nkpipe::nkPeerClient attach() const;
  // A line for the person at the terminal, on standard error unless --quiet.
  void status(const std::string& line) const;
};
