#include "nkPeerTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "nkFrameSegment.h"
#include "nkMessagePipe.h"
#include "nkPipeObjects.h"

extern char** environ;

namespace {

constexpr int kLineWaitMs = 30000;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::vector<char*> argumentVector(std::vector<std::string>& words) {
  std::vector<char*> vector;
  for (std::string& word : words) vector.push_back(word.data());
  vector.push_back(nullptr);
  return vector;
}

// The child's environment: ours, plus what a sanitized host needs.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
#ifdef NK_TEST_UNDER_ASAN
  // The embedded interpreter keeps some allocations until the process ends; leaks
  // of everything else are still reported.
  environment.emplace_back("LSAN_OPTIONS=suppressions=" NK_LSAN_SUPPRESSIONS);
#endif
  return environment;
}

int reap(pid_t& child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  child = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1000;
}

}  // namespace

std::string nkUniqueBase(const std::string& prefix) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string testName = test ? std::string(test->test_suite_name()) + "." + test->name() : "none";
  for (char& c : testName) {
    if (c == '/') c = '.';
  }
  return prefix + "_" + std::to_string(::getpid()) + "_" + testName;
}

// A script that holds the host inside update: not polling, yet holding no lock of
// the pipe's queues, as a host stopped at an arbitrary point might.
const char* const nkHostProcess::kHoldScript = "import sys\nprint('held', flush=True)\nsys.stdin.readline()\n";

namespace {

// What a sanitized host needs beside the test's own environment.
std::vector<std::string> hostEnvironment() {
#ifdef NK_TEST_UNDER_ASAN
  // The embedded interpreter keeps some allocations until the process ends; leaks
  // of everything else are still reported.
  return {"LSAN_OPTIONS=suppressions=" NK_LSAN_SUPPRESSIONS};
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
      process(hostCommand(base, extraArguments), {errorFile, "", hostEnvironment()}) {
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
  if (process.running()) process.kill(SIGKILL);
  // A host killed here leaves its shared objects and frame segments behind; a test
  // leaves nothing.
  if (!name.empty()) nkRemoveLeftovers(name);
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

nkToolRun nkRunToolOnTerminal(const std::vector<std::string>& arguments) {
  return nkRunProgram(NK_TOOL_EXECUTABLE, arguments, "", true);
}

nkToolRun nkRunHostProgram(const std::vector<std::string>& arguments) {
  return nkRunProgram(NK_HOST_EXECUTABLE, arguments, "");
}

nkToolRun nkRunProgram(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::string& input, bool errorsToTerminal) {
  // A program that exits before reading its input must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  if (errorsToTerminal) {
    // err[0] is the terminal's master side, which the test reads; err[1] the program's.
    if (::openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0) fail("openpty");
    ::fcntl(err[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(err[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(err, O_CLOEXEC) != 0) {
    fail("pipe");
  }
  std::vector<std::string> words = {executable};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment = childEnvironment();
  std::vector<char*> argv = argumentVector(words);
  std::vector<char*> envp = argumentVector(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t program = -1;
  const int spawned = ::posix_spawn(&program, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    errno = spawned;
    fail("cannot start " + executable);
  }

  nkToolRun run;
  std::size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  // The program reads its input while it may also write: serve all three at once.
  int outFd = out[0];
  int errFd = err[0];
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? outFd : errFd;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put = ::write(inFd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if (put < 0 || written == input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  run.exitCode = reap(program);
  return run;
}

bool nkEventually(const std::function<bool()>& condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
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
