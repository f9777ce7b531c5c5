#include "nkPeerTestSupport.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "nkChannelNames.h"
#include "nkFrameSegment.h"
#include "nkMessagePipe.h"
#include "nkPipeObjects.h"
#include "nkPipeSweeper.h"
#include "nkScratchFile.h"

namespace {

constexpr int kLineWaitMs = 30000;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// A script that holds the host inside update: not polling, yet holding no lock of
// the pipe's queues, as a host stopped at an arbitrary point might.
const char* const nkHostProcess::kHoldScript = "import sys\nprint('held', flush=True)\nsys.stdin.readline()\n";

namespace {

// What a sanitized program of ours needs beside the test's own environment.
std::vector<std::string> childEnvironment() {
#ifdef NK_TEST_UNDER_ASAN
  // The embedded interpreter keeps some allocations until the process ends; leaks
  // of everything else are still reported. The count of suppressed ones would be
  // lines of the program's own output.
  return {"LSAN_OPTIONS=suppressions=" NK_LSAN_SUPPRESSIONS ":print_suppressions=0"};
#else
  return {};
#endif
}

std::vector<std::string> hostCommand(const std::string& base, const std::vector<std::string>& extraArguments) {
  std::vector<std::string> words = {NK_HOST_EXECUTABLE, "--name", base};
  words.insert(words.end(), extraArguments.begin(), extraArguments.end());
  return words;
}

}  // namespace

nkHostProcess::nkHostProcess(const std::string& base, const std::vector<std::string>& extraArguments)
    : errorFile("/tmp/" + base + ".stderr"),
      process(hostCommand(base, extraArguments), {errorFile, "", childEnvironment()}) {
  const std::string prefix = "nkhost: pipe ";
  const std::string suffix = " open";
  for (;;) {
    const std::string line = nextLine();
    if (line.compare(0, prefix.size(), prefix) == 0 && line.size() > prefix.size() + suffix.size() &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      name = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
      break;
    }
  }
}

nkHostProcess::~nkHostProcess() {
  const pid_t host = process.pid();
  if (process.running()) process.kill(SIGKILL);
  // A host killed here leaves its shared objects, its channels (whole, or partly
  // removed when the kill came as it removed one) and frame segments behind; a test
  // leaves nothing.
  if (!name.empty()) nkRemoveLeftovers(name);
  for (const std::string& channel : nkFindPipeRemains(nkChannelNamePrefix(host))) nkRemoveLeftovers(channel);
  nkFrameSegment::removeLeftovers();
  ::unlink(errorFile.c_str());
}

void nkHostProcess::waitUntilHeld() {
  const std::string line = nextLine();
  if (line != "held") throw std::runtime_error("the host printed \"" + line + "\" instead of holding");
}

void nkHostProcess::release() {
  // The host may be gone already; that is for the test to find out, not a write error.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    process.tell("");
  } catch (const std::runtime_error&) {
    if (errno != EPIPE) throw;
  }
}

std::string nkHostProcess::nextLine() {
  try {
    return process.answer(std::chrono::milliseconds(kLineWaitMs));
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(std::string("nkhost: ") + error.what() + "; its errors: " + errors());
  }
}

std::string nkHostProcess::errors() const {
  std::ifstream file(errorFile);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void nkHostProcess::signal(int signalNumber) {
  if (process.running() && ::kill(process.pid(), signalNumber) != 0) fail("kill");
}

nkChildEnd nkHostProcess::stop() { return process.kill(SIGTERM); }

nkChildEnd nkHostProcess::waitForExit() { return process.wait(); }

nkToolRun nkRunTool(const std::vector<std::string>& arguments, const std::string& input) {
  return nkRunProgram(NK_TOOL_EXECUTABLE, arguments, input);
}

nkToolRun nkRunToolOnTerminal(const std::vector<std::string>& arguments, nkTerminalStream onTerminal,
                              const std::function<void(const nkRunningProgram&)>& whileRunning) {
  return nkRunProgram(NK_TOOL_EXECUTABLE, arguments, "", onTerminal, whileRunning);
}

nkToolRun nkRunToolWhile(const std::vector<std::string>& arguments,
                         const std::function<void(const nkRunningProgram&)>& whileRunning) {
  return nkRunProgram(NK_TOOL_EXECUTABLE, arguments, "", nkTerminalStream::None, whileRunning);
}

nkToolRun nkRunHostProgram(const std::vector<std::string>& arguments) {
  return nkRunProgram(NK_HOST_EXECUTABLE, arguments, "");
}

namespace {

// A pseudo-terminal for one of a child's streams: the child opens the terminal side
// by its path, and a thread of this process reads the other side while the child
// writes, until every holder of the terminal side has closed it. The terminal is raw,
// so the bytes come as the child wrote them.
class TerminalCapture {
 public:
  TerminalCapture() {
    char name[256];
    if (::openpty(&master, &terminal, name, nullptr, nullptr) != 0) fail("openpty");
    termios mode{};
    ::tcgetattr(terminal, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(terminal, TCSANOW, &mode);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
    path = name;
  }
  ~TerminalCapture() {
    if (terminal >= 0) ::close(terminal);
    if (reading.valid()) reading.wait();
    ::close(master);
  }
  TerminalCapture(const TerminalCapture&) = delete;
  TerminalCapture& operator=(const TerminalCapture&) = delete;

  // Once the child holds the terminal side: from here on this process holds none.
  void startReading() {
    ::close(terminal);
    terminal = -1;
    reading = std::async(std::launch::async, [this] {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // EIO: no holder of the terminal side is left.
        if (got <= 0) return;
        const std::lock_guard<std::mutex> lock(guard);
        text.append(buffer, static_cast<std::size_t>(got));
      }
    });
  }
  std::string textSoFar() const {
    const std::lock_guard<std::mutex> lock(guard);
    return text;
  }
  std::string wholeText() {
    reading.wait();
    return textSoFar();
  }

  std::string path;

 private:
  int master = -1;
  int terminal = -1;
  mutable std::mutex guard;
  std::string text;
  std::future<void> reading;
};

class RunningProgram : public nkRunningProgram {
 public:
  RunningProgram(const nkChildProcess& child, const std::string& errorFile, const TerminalCapture* errorTerminal)
      : child(child), errorFile(errorFile), errorTerminal(errorTerminal) {}

  pid_t pid() const override { return child.pid(); }
  std::string errorsSoFar() const override {
    if (errorTerminal) return errorTerminal->textSoFar();
    std::ifstream file(errorFile, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

 private:
  const nkChildProcess& child;
  const std::string& errorFile;
  const TerminalCapture* errorTerminal;
};

// A run whose standard output goes to `outputPath` where given, else to a file it returns.
nkToolRun runProgram(const std::string& executable, const std::vector<std::string>& arguments,
                     const std::string& input, nkTerminalStream onTerminal,
                     const std::function<void(const nkRunningProgram&)>& whileRunning,
                     const std::string& outputPath) {
  // A program that exits before reading its input must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> words = {executable};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const nkScratchFile output(".out");
  const nkScratchFile errors(".err");
  std::optional<TerminalCapture> terminal;
  if (onTerminal != nkTerminalStream::None) terminal.emplace();
  const bool outputOnTerminal = onTerminal == nkTerminalStream::Output;
  const bool errorsOnTerminal = onTerminal == nkTerminalStream::Errors;
  const std::string& outputFile = outputPath.empty() ? output.path : outputPath;
  nkChildProcess program(words, {errorsOnTerminal ? terminal->path : errors.path,
                                 outputOnTerminal ? terminal->path : outputFile, childEnvironment()});
  if (terminal) terminal->startReading();
  program.finishInput(input);
  if (whileRunning) whileRunning(RunningProgram(program, errors.path, errorsOnTerminal ? &*terminal : nullptr));
  // The program ends by itself or by what the test does to it; only the test's own
  // time limit bounds the wait.
  const nkChildEnd end = program.wait(std::chrono::hours(1));
  nkToolRun run;
  run.exitCode = end.exited() ? end.exitCode() : -WTERMSIG(end.waitStatus);
  run.out = outputOnTerminal ? terminal->wholeText() : outputPath.empty() ? output.text() : "";
  run.err = errorsOnTerminal ? terminal->wholeText() : errors.text();
  return run;
}

}  // namespace

nkToolRun nkRunProgram(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::string& input, nkTerminalStream onTerminal,
                       const std::function<void(const nkRunningProgram&)>& whileRunning) {
  return runProgram(executable, arguments, input, onTerminal, whileRunning, "");
}

nkToolRun nkRunToolInto(const std::string& outputPath, const std::vector<std::string>& arguments) {
  return runProgram(NK_TOOL_EXECUTABLE, arguments, "", nkTerminalStream::None, {}, outputPath);
}

void nkRemoveLeftovers(const std::string& pipeName) {
  try {
    nkRemoveDeadPipe(pipeName);
  } catch (const std::exception&) {
    // Not a pipe's objects: nothing of the test's to remove.
  }
}

bool nkSharedObjectsExist(const std::string& pipeName) {
  const nkPipeObjectNames objects = nkPipeObjectsOf(pipeName);
  for (const std::string* object : {&objects.controlBlock, &objects.firstQueue, &objects.secondQueue}) {
    if (::access(("/dev/shm/" + *object).c_str(), F_OK) == 0) return true;
  }
  return false;
}

std::vector<std::string> nkHostChannels(pid_t host) {
  std::vector<std::string> channels;
  for (const std::string& name : nkFindPipes())
    if (nkChannelHostPid(name) == host) channels.push_back(name);
  return channels;
}

std::vector<std::uint8_t> nkPixelsOf(const nkpipe::nkFrameView& view) {
  return std::vector<std::uint8_t>(view.pixels(), view.pixels() + view.byteCount());
}
