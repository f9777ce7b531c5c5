// nkhost: a demo host. Loads the message-pipe module, opens its pipe and polls it
// until SIGINT or SIGTERM, with an embedded Python interpreter as script runner.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nkpipe/nkVersion.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include "nkCommandLine.h"
#include "nkHostStandIn.h"
#include "nkInterfaces.h"
#include "nkMessagePipeInterface.h"
#include "nkModuleLibrary.h"
#include "nkPipeBase.h"
#include "nkPipeName.h"
#include "nkPipeObjects.h"
#include "nkPipeSweeper.h"
#include "nkPrintableName.h"
#include "nkPythonRunner.h"

using nkpipe::kDefaultPipeBase;

namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets stopRequested");

// The first SIGINT or SIGTERM asks the host to stop: the module's waits end and a
// running script is interrupted. A second one ends the process at once, the pipe's
// objects left for the next open's clean-up.
void requestStop(int signalNumber) {
  if (stopRequested.exchange(true)) {
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
    return;
  }
  nkPythonRunner::interruptScript();
}

const std::string kUsage =
    "usage: nkhost [--module PATH] [--name BASE] [--exact] [--script FILE] [--channels N] [-q]\n"
    "\n"
    "A demo host: loads the message-pipe module, opens the pipe BASE_<pid> (BASE\n"
    "itself with --exact; BASE is " + std::string(kDefaultPipeBase) + " by default), prints its name and answers\n"
    "peers until SIGINT or SIGTERM. At start it removes the leftovers of dead hosts\n"
    "named BASE_<pid>.\n"
    "\n"
    "Every line it prints begins with \"nkhost: \"; what scripts print is theirs.\n"
    "\n"
    "  --module PATH   the module to load (default: the installed or built one)\n"
    "  --name BASE     the pipe's base name\n"
    "  --exact         use BASE as the whole pipe name\n"
    "  --script FILE   a Python script to run once, before the pipe opens; the\n"
    "                  host opens no pipe and exits 1 when it fails\n"
    "  --channels N    serve at most N peers at once, each on a channel of its\n"
    "                  own (0 to 64, default 64; 0: one peer at a time)\n"
    "  -q, --quiet     print only errors\n"
    "  --version       print the version and exit\n"
    "  -h, --help      print this help and exit\n"
    "\n"
    "A stopped host waits up to 2 s for threads that scripts started, then ends\n"
    "without them; a second SIGINT or SIGTERM ends it at once.\n"
    "\n"
    "exit status: 0 stopped, 1 failure, 2 usage error, 3 another host has the pipe open\n";

constexpr int kAnotherHost = 3;

struct Options {
  std::string module;
  std::string name = kDefaultPipeBase;
  bool exact = false;
  bool quiet = false;
  std::string scriptFile;
  std::string script;  // the text of scriptFile, read before anything starts
  std::size_t channels = nkMessagePipeInterface::kDefaultChannelLimit;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The name the module opens for these options.
std::string pipeNameOf(const Options& options) {
  return options.exact ? options.name : nkPipeNameFor(options.name, ::getpid());
}

// Told here, before anything starts, rather than by the shared-memory library at open.
void checkPipeName(const Options& options) {
  const std::string pipeName = pipeNameOf(options);
  const std::string problem = nkPipeNameProblem(pipeName);
  if (problem.empty()) return;
  throw UsageError("--name " + nkPrintableName(options.name) + ": no pipe can be named " + nkPrintableName(pipeName) +
                   ": " + problem);
}

std::string scriptText(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::string script;
  int error = fd < 0 ? errno : 0;
  // The runner would see only the text before a NUL byte. Looked for as the file is
  // read, so that a file that never ends (/dev/zero) is refused at once.
  std::size_t nul = std::string::npos;
  for (char buffer[65536]; fd >= 0 && nul == std::string::npos;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      error = count < 0 ? errno : 0;
      break;
    }
    nul = script.size();
    script.append(buffer, static_cast<std::size_t>(count));
    nul = script.find('\0', nul);
  }
  if (fd >= 0) ::close(fd);
  if (error != 0) throw UsageError("--script " + file + ": cannot read it: " + std::strerror(error));
  if (nul != std::string::npos)
    throw UsageError("--script " + file + ": holds a NUL byte at byte " + std::to_string(nul) +
                     "; a script runs whole or not at all");
  return script;
}

// The options, or nothing when help or the version was asked for and printed.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  CLI::App app;
  app.name("nkhost");
  app.formatter_fn([](const CLI::App*, std::string, CLI::AppFormatMode) { return kUsage; });
  app.add_option("--module", options.module)->type_name("PATH");
  app.add_option("--name", options.name)->type_name("BASE");
  app.add_flag("--exact", options.exact);
  app.add_option("--channels", options.channels)
      ->type_name("N")
      ->check(CLI::Range(std::size_t{0}, nkMessagePipeInterface::kDefaultChannelLimit));
  app.add_flag("-q,--quiet", options.quiet);
  app.add_option("--script", options.scriptFile)->type_name("FILE");
  app.set_version_flag("--version", std::string("nkhost ") + NKPIPE_VERSION);
  try {
    std::vector<std::string> words = nkCommandLineWords(argc, argv);
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    std::fputs(kUsage.c_str(), stdout);
    return std::nullopt;
  } catch (const CLI::CallForVersion& version) {
    std::printf("%s\n", version.what());
    return std::nullopt;
  } catch (const CLI::ParseError& error) {
    throw UsageError(error.what());
  }
  // An empty base names pipes "_<pid>", which no peer can choose by their base.
  if (options.name.empty()) throw UsageError("--name wants a non-empty BASE");
  checkPipeName(options);
  if (!options.scriptFile.empty()) options.script = scriptText(options.scriptFile);
  return options;
}

// A line saying what the host did, unless --quiet.
void report(const Options& options, const std::string& line) {
  if (options.quiet) return;
  std::printf("nkhost: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string executableDirectory() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  const std::string executable(path, static_cast<std::size_t>(length));
  return executable.substr(0, executable.rfind('/'));
}

// An installed host takes the module installed beside it; one in a build tree takes
// the module built with it.
std::string defaultModule() {
  const std::vector<std::string> candidates = {
      executableDirectory() + "/" + NK_MODULE_RELATIVE_TO_HOST,
      NK_BUILT_MODULE,
      NK_INSTALLED_MODULE,
  };
  for (const std::string& candidate : candidates) {
    if (::access(candidate.c_str(), R_OK) == 0) return candidate;
  }
  std::string tried;
  for (const std::string& candidate : candidates) tried += "\n  " + candidate;
  throw std::runtime_error("no module found; looked for:" + tried + "\nname one with --module PATH");
}

void installStopHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM}) {
    if (::sigaction(signal, &action, nullptr) != 0)
      throw std::runtime_error(std::string("cannot handle signal ") + std::to_string(signal) + ": " +
                               std::strerror(errno));
  }
}

// Opens the pipe again after it was lost, waiting longer between attempts, until it
// opens or the host is asked to stop.
bool reopen(nkMessagePipeInterface& pipe, const Options& options, const std::string& pipeName) {
  std::chrono::milliseconds pause(10);
  while (!stopRequested) {
    pipe.close();
    if (pipe.open(options.name, options.exact)) {
      report(options, "pipe " + pipeName + " open");
      return true;
    }
    std::fprintf(stderr, "nkhost: cannot reopen pipe %s; trying again in %lld ms\n", pipeName.c_str(),
                 static_cast<long long>(pause.count()));
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::seconds(1)) pause *= 2;
  }
  return false;
}

// After an update with nothing to do the host sleeps in the module, which wakes it as
// soon as a peer of ours rings. A peer that knows only the wire rings nothing, so the
// sleeps start short after the last work, for an exchange that goes on, and double up
// to the longest: a wire-only request that comes t after the host's last work is seen
// within about t, and at most 50 ms late. A wake-up costs tens of microseconds, half
// of them the kernel's own (a bare timed sleep costs that half), so an idle host's
// cost is its count of wake-ups, 20 a second.
constexpr std::chrono::microseconds kFirstIdleSleep(50);
constexpr std::chrono::microseconds kLongestIdleSleep(50000);

void serve(nkMessagePipeInterface& pipe, const Options& options, const std::string& pipeName) {
  std::chrono::microseconds idleSleep = kFirstIdleSleep;
  // A cause that outlives the reopen (a foreign end that keeps its queues) fails the
  // next update at once: wait longer each time instead of spinning through reopens.
  std::chrono::milliseconds failurePause(0);
  while (!stopRequested) {
    try {
      pipe.update();
    } catch (const std::exception& error) {
      // The request failed, not the pipe: the peer's next request may be on its way
      // already, and a reopened end would not run what the closed one had queued.
      std::fprintf(stderr, "nkhost: update failed: %s; the pipe stays open\n", error.what());
      idleSleep = kFirstIdleSleep;
      continue;
    }
    const nkMessagePipeInterface::UpdateOutcome outcome = pipe.lastUpdate();
    if (outcome.kind == nkMessagePipeInterface::UpdateOutcome::Kind::PipeLost) {
      std::fprintf(stderr, "nkhost: update failed: %s; reopening pipe %s\n", outcome.reason.c_str(), pipeName.c_str());
      std::this_thread::sleep_for(failurePause);
      failurePause = std::min<std::chrono::milliseconds>(std::max(2 * failurePause, std::chrono::milliseconds(10)),
                                                         std::chrono::seconds(1));
      if (!reopen(pipe, options, pipeName)) return;
      idleSleep = kFirstIdleSleep;
      continue;
    }
    // An update that moved something polls again at once; one that found nothing to
    // do, or a peer that moved nothing of what is in progress, sleeps.
    using Kind = nkMessagePipeInterface::UpdateOutcome::Kind;
    if (outcome.kind != Kind::Idle && outcome.kind != Kind::WaitingForPeer) {
      failurePause = std::chrono::milliseconds(0);
      idleSleep = kFirstIdleSleep;
    } else {
      idleSleep = pipe.awaitPeer(idleSleep) ? kFirstIdleSleep : std::min(2 * idleSleep, kLongestIdleSleep);
    }
  }
}

// Pipes named base_<pid> whose host died are never reopened by anyone else, nor what
// is left of one that an end died while removing.
void removeDeadLeftovers(const Options& options) {
  const std::string& base = options.name;
  for (const std::string& name : nkFindPipeRemains(base + "_")) {
    const long pid = nkPipeNamePid(name);
    if (pid < 0 || name != nkPipeNameFor(base, pid)) continue;
    try {
      if (nkRemoveDeadPipe(name)) report(options, "removed the leftovers of pipe " + nkPrintableName(name));
    } catch (const std::system_error& error) {
      std::fprintf(stderr, "nkhost: leaving pipe %s as it is: %s\n", nkPrintableName(name).c_str(), error.what());
    }
  }
}

// The --script, before any peer can see the pipe; false when it failed (its traceback
// is on the error stream) or the host was stopped meanwhile.
bool runStartScript(nkPythonRunner& python, const Options& options) {
  const bool succeeded = python.run(options.script.c_str());
  if (stopRequested) return false;
  if (!succeeded)
    std::fprintf(stderr, "nkhost: the script %s failed; the host opens no pipe\n", options.scriptFile.c_str());
  else
    report(options, "script " + options.scriptFile + " ran");
  return succeeded;
}

int runHost(const Options& options) {
  if (!options.exact) removeDeadLeftovers(options);
  nkPythonRunner python;
  installStopHandlers();
  nkHostStandIn::installScriptRunner([&python](const char* text) { return python.run(text); });
  int status = 0;
  {
    nkModuleLibrary module(options.module.empty() ? defaultModule() : options.module);
    report(options, "module " + module.path() + " loaded");
    nkMessagePipeInterface* pipe = nkInterfaces::find<nkMessagePipeInterface>();
    if (!pipe) throw std::runtime_error("module " + module.path() + " added no message-pipe interface object");
    // As every line shows it: a name may hold control characters.
    const std::string pipeName = nkPrintableName(pipeNameOf(options));
    // The module's lines name the pipe too.
    pipe->setReportSink(
        [](const std::string& line) { std::fprintf(stderr, "nkhost: %s\n", nkPrintableName(line).c_str()); });
    pipe->setStopFlag(&stopRequested);
    pipe->setChannelLimit(options.channels);
    if (!options.scriptFile.empty() && !runStartScript(python, options)) {
      status = stopRequested ? 0 : 1;
    } else if (pipe->open(options.name, options.exact)) {
      report(options, "pipe " + pipeName + " open");
      serve(*pipe, options, pipeName);
      pipe->close();
      pipe->setStopFlag(nullptr);
      report(options, "pipe " + pipeName + " closed");
    } else if (pipe->lastOpen().kind == nkMessagePipeInterface::OpenOutcome::Kind::AnotherHost) {
      std::fprintf(stderr, "nkhost: another host has pipe %s open\n", pipeName.c_str());
      status = kAnotherHost;
    } else if (pipe->lastOpen().kind == nkMessagePipeInterface::OpenOutcome::Kind::OtherVersion) {
      // The module's line above gives both versions; this one what to do.
      std::fprintf(stderr,
                   "nkhost: cannot open pipe %s: its objects are of another build's version; leave the pipe to that "
                   "build or choose another name\n",
                   pipeName.c_str());
      status = 1;
    } else {
      std::fprintf(stderr, "nkhost: cannot open pipe %s\n", pipeName.c_str());
      status = 1;
    }
  }
  nkHostStandIn::installScriptRunner({});
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::optional<Options> options = parseOptions(argc, argv);
    return options ? runHost(*options) : 0;
  } catch (const UsageError& error) {
    std::fprintf(stderr, "nkhost: %s\n%s", error.what(), kUsage.c_str());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nkhost: %s\n", error.what());
    return 1;
  }
}
