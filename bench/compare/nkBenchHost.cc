/*
 * Runs a host process around the loaded module, and launches one from the benchmark's side.
 * `start` runs either this executable again in its host role or an external program, then reads
 * the child's output until the line that reports the pipe open. `run` is the body of the first
 * kind: it prints that line, then updates the pipe until a signal sets the stop flag, a failure is
 * thrown or the pipe is lost.
 */
#include "nkBenchHost.h"

#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "nkBenchScripts.h"
#include "nkHostStandIn.h"
#include "nkInterfaces.h"
#include "nkMessagePipeInterface.h"

namespace {

// Written by the signal handler and read by the polling loop; a handler may portably write a
// volatile sig_atomic_t.
volatile std::sig_atomic_t stopRequested = 0;

constexpr std::chrono::microseconds kFirstIdleSleep(50);
constexpr std::chrono::microseconds kLongestIdleSleep(50000);

void requestStop(int) { stopRequested = 1; }

}  // namespace

namespace nkBenchHost {

int run(const std::string& pipeName) {
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  // The runner is installed before the module loads and cleared only after dlclose, so it is in
  // place for as long as `run` holds the module.
  nkHostStandIn::installScriptRunner([](const char* text) { return nkBenchScripts::runBenchScript(text); });
  void* module = ::dlopen(NK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "bench host: cannot load %s: %s\n", NK_MODULE_PATH, ::dlerror());
    return 1;
  }
  int status = 0;
  nkMessagePipeInterface* pipe = nkInterfaces::find<nkMessagePipeInterface>();
  if (!pipe || !pipe->open(pipeName, true)) {
    std::fprintf(stderr, "bench host: the module's pipe %s did not open\n", pipeName.c_str());
    status = 1;
  } else {
    std::printf("ready\n");
    // Standard output is fully buffered when it is a pipe, so without the flush `start` would go
    // on waiting for this line.
    std::fflush(stdout);
    try {
      // As the demo host polls: sleeping in the module when there was nothing to do.
      std::chrono::microseconds idleSleep = kFirstIdleSleep;
      using Kind = nkMessagePipeInterface::UpdateOutcome::Kind;
      while (!stopRequested) {
        pipe->update();
        const nkMessagePipeInterface::UpdateOutcome outcome = pipe->lastUpdate();
        // Caught below in this function, so a lost pipe gives exit status 1 and still passes
        // through close and dlclose.
        if (outcome.kind == Kind::PipeLost) throw std::runtime_error("the pipe is lost: " + outcome.reason);
        if (outcome.kind != Kind::Idle && outcome.kind != Kind::WaitingForPeer) {
          idleSleep = kFirstIdleSleep;
        } else {
          // Each wait in which awaitPeer returns false doubles the next one: 50, 100, 200 and so
          // on to 25600 microseconds, then 50000, as 51200 is over the limit.
          idleSleep = pipe->awaitPeer(idleSleep) ? kFirstIdleSleep : std::min(2 * idleSleep, kLongestIdleSleep);
        }
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "bench host: update failed: %s\n", error.what());
      status = 1;
    }
    pipe->close();
  }
  ::dlclose(module);
  nkHostStandIn::installScriptRunner({});
  return status;
}

std::string selfPath() {
  char path[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  return std::string(path, static_cast<std::size_t>(length));
}

std::unique_ptr<nkChildProcess> start(const std::string& pipeName, const std::string& externalHost,
                                      const std::vector<std::string>& externalArguments) {
  nkChildProcess::Options stopped;
  stopped.stopSignal = SIGTERM;
  std::unique_ptr<nkChildProcess> host;
  std::string line;
  if (externalHost.empty()) {
    host = std::make_unique<nkChildProcess>(std::vector<std::string>{selfPath(), "--role", "host", pipeName}, stopped);
    if (host->answerStartingWith("ready", line)) return host;
  } else {
    std::vector<std::string> command{externalHost, "--name", pipeName, "--exact"};
    command.insert(command.end(), externalArguments.begin(), externalArguments.end());
    host = std::make_unique<nkChildProcess>(command, stopped);
    if (host->answerStartingWith("nkhost: pipe " + pipeName + " open", line)) return host;
  }
  throw std::runtime_error("the host for pipe " + pipeName + " ended before its pipe was open (" +
                           host->wait().text() + ")");
}

}  // namespace nkBenchHost
