#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nkpipe/nkFrameView.h>
#include <nkpipe/nkPeerError.h>

// Defined in a build under the address sanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define NK_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NK_TEST_UNDER_ASAN 1
#endif
#endif

#include "nkChildProcess.h"
#include "nkTestName.h"

// Test support for the peer side: a demo host in a child process and runs of the
// nkpipe tool.

// The peer error that `action` throws; none when it returns.
template <class Action>
std::optional<nkpipe::nkPeerError> peerErrorOf(Action&& action) {
  try {
    action();
  } catch (const nkpipe::nkPeerError& error) {
    return error;
  }
  return std::nullopt;
}

// An nkhost child process started with --name `base` (and `extraArguments`). The
// constructor returns once the host has printed the name of the pipe it opened.
// The object owns the child: destroying it kills and reaps a child still running.
// The host's error stream goes to a file the test can read; its output and input are
// the lines of the child-process helper.
class nkHostProcess {
 public:
  explicit nkHostProcess(const std::string& base, const std::vector<std::string>& extraArguments = {});
  ~nkHostProcess();
  nkHostProcess(const nkHostProcess&) = delete;
  nkHostProcess& operator=(const nkHostProcess&) = delete;

  // As the host printed it, which escapes control characters and backslashes.
  const std::string& pipeName() const { return name; }
  pid_t pid() const { return process.pid(); }

  // The next line the host prints (without its line end); fails the test after 30 s.
  std::string nextLine();
  // Makes the host stop polling: it runs, through `client`'s pipe, a script that
  // waits for a line on the host's standard input. Returns once the script runs.
  template <class Client>
  void hold(Client& client) {
    client.runPython(kHoldScript);
    waitUntilHeld();
  }
  // Lets a held host go on.
  void release();
  // Everything the host wrote on its error stream so far.
  std::string errors() const;

  void signal(int signalNumber);
  // Sends SIGTERM and reaps the host.
  nkChildEnd stop();
  // Waits for the host to end and reaps it.
  nkChildEnd waitForExit();
  bool running() const { return process.running(); }

 private:
  static const char* const kHoldScript;
  void waitUntilHeld();

  std::string errorFile;
  nkChildProcess process;
  std::string name;
};

struct nkToolRun {
  int exitCode = -1;  // the exit status, or minus the signal that ended the program
  std::string out;
  std::string err;
};

// Which of a run's streams is a raw pseudo-terminal; the others are files.
enum class nkTerminalStream { None, Output, Errors };

// A program in progress, as the test sees it while it runs.
class nkRunningProgram {
 public:
  virtual ~nkRunningProgram() = default;
  virtual pid_t pid() const = 0;
  // What it wrote on its standard error so far.
  virtual std::string errorsSoFar() const = 0;
};

// Runs `executable` with `arguments` through the child-process helper, feeding it
// `input`, calls `whileRunning` (when given) once it runs, and waits for it to end.
nkToolRun nkRunProgram(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::string& input, nkTerminalStream onTerminal = nkTerminalStream::None,
                       const std::function<void(const nkRunningProgram&)>& whileRunning = {});
// The same for the built nkpipe, and for the built nkhost.
nkToolRun nkRunTool(const std::vector<std::string>& arguments, const std::string& input = "");
nkToolRun nkRunToolOnTerminal(const std::vector<std::string>& arguments,
                              nkTerminalStream onTerminal = nkTerminalStream::Errors,
                              const std::function<void(const nkRunningProgram&)>& whileRunning = {});
nkToolRun nkRunToolWhile(const std::vector<std::string>& arguments,
                         const std::function<void(const nkRunningProgram&)>& whileRunning);
// nkpipe with its standard output on the file at `outputPath` (a device too).
nkToolRun nkRunToolInto(const std::string& outputPath, const std::vector<std::string>& arguments);
nkToolRun nkRunHostProgram(const std::vector<std::string>& arguments);

// Removes what a host that died without closing left of its pipe, unless something
// of the pipe still lives (another end, or a host that serves the name since).
void nkRemoveLeftovers(const std::string& pipeName);

// True while any of the pipe's named shared objects is in /dev/shm.
bool nkSharedObjectsExist(const std::string& pipeName);

// The private channels of the host with that process id that are in /dev/shm.
std::vector<std::string> nkHostChannels(pid_t host);

// A copy of the frame a view lends.
std::vector<std::uint8_t> nkPixelsOf(const nkpipe::nkFrameView& view);
