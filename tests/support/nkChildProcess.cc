/*
 * Starts child processes, by exec or as a forked copy, and talks to them over two pipes. Both
 * constructors leave the starter with the write end of the child's input and the read end of its
 * output. fillBuffer alone reads that output, into a buffer from which answer, hasAnswer and
 * remainingOutput take their text, and it notes the end of the output for them. The pid stays
 * positive until kill or wait has reaped the child, and the destructor relies on that to know
 * whether there is still something to end.
 */
#include "nkChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it must be called straight after the call that failed.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A wait for a pid that cannot block: the pid is looked at again and again until it
// ends or the patience runs out. 0 while the child still runs.
pid_t reap(pid_t child, int& status, std::chrono::milliseconds patience) {
  // The deadline is tested after the look at the pid, so even a patience of zero looks once. An
  // interrupted waitpid counts as one more look.
  const auto deadline = Clock::now() + patience;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return done;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// An empty path gives -1, which callers read as "no file". Append mode keeps two openings of one
// path, for errors and for output, from overwriting each other, and close-on-exec leaves the child
// just the copies dup2 makes.
int openForWriting(const std::string& path) {
  if (path.empty()) return -1;
  // A terminal named here must not become this process's controlling terminal.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) fail("open " + path);
  return fd;
}

void writeAll(int fd, const std::string& bytes, const char* what) {
  std::size_t written = 0;
  // One write to a pipe may take only part of the bytes, so the loop goes on from where the last
  // one stopped.
  while (written < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) fail(what);
    written += static_cast<std::size_t>(put);
  }
}

// The two pipes between starter and child: the child's input and its output.
struct LinkPipes {
  int toChild[2] = {-1, -1};
  int fromChild[2] = {-1, -1};

  LinkPipes() {
    // Close-on-exec keeps these ends out of exec'd programs. A child that inherited the write end
    // of its own input would never see that input end.
    if (::pipe2(toChild, O_CLOEXEC) != 0) fail("pipe");
    if (::pipe2(fromChild, O_CLOEXEC) != 0) fail("pipe");
  }
};

pid_t forkChild() {
  // Output still buffered here would be copied by the fork and written twice, once by each
  // process.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  return child;
}

}  // namespace

bool nkChildEnd::exited() const { return WIFEXITED(waitStatus); }

int nkChildEnd::exitCode() const { return exited() ? WEXITSTATUS(waitStatus) : -1; }

bool nkChildEnd::killedBy(int signal) const { return WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == signal; }

int nkChildEnd::shellStatus() const {
  // An exit code of 3 gives 3; death by signal 9 gives 128 + 9 = 137.
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

std::string nkChildEnd::text() const {
  if (WIFEXITED(waitStatus)) return "exit " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus))
    return "signal " + std::to_string(WTERMSIG(waitStatus)) + " (" + ::strsignal(WTERMSIG(waitStatus)) + ")";
  return "wait status " + std::to_string(waitStatus);
}

bool nkParentLink::readLine(std::string& line) {
  for (;;) {
    // One read may bring several lines or part of one, so the buffer is searched first and what
    // follows the newline stays for the next call.
    const std::size_t end = buffered.find('\n');
    if (end != std::string::npos) {
      line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return true;
    }
    char bytes[4096];
    const ssize_t got = ::read(input, bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffered.append(bytes, static_cast<std::size_t>(got));
  }
}

void nkParentLink::writeLine(const std::string& line) { writeAll(output, line + "\n", "writing to the parent"); }

nkChildProcess::nkChildProcess(const std::vector<std::string>& argv) : nkChildProcess(argv, Options{}) {}

nkChildProcess::nkChildProcess(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::invalid_argument("nkChildProcess: no program");
  // The argument and environment arrays are built before the fork, because allocating in the child
  // of a process with threads could wait for a heap lock that nobody there will release. They only
  // point into the caller's strings.
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  // The added entries first, since the first of two entries of one name counts.
  std::vector<char*> environment;
  for (const std::string& entry : options.environment) environment.push_back(const_cast<char*>(entry.c_str()));
  for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
  environment.push_back(nullptr);

  stopSignal = options.stopSignal;
  LinkPipes link;
  const int errorFd = openForWriting(options.errors);
  const int outputFd = openForWriting(options.output);
  const pid_t parent = ::getpid();
  child = forkChild();
  if (child == 0) {
    // Only calls that are safe between fork and exec in a process with threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is not sent for a parent that ended before prctl ran; a changed parent pid
    // reveals that case.
    if (::getppid() != parent) ::_exit(126);
    ::dup2(link.toChild[0], STDIN_FILENO);
    ::dup2(outputFd >= 0 ? outputFd : link.fromChild[1], STDOUT_FILENO);
    if (errorFd >= 0) ::dup2(errorFd, STDERR_FILENO);
    ::execve(arguments[0], arguments.data(), environment.data());
    ::_exit(127);
  }
  ::close(link.toChild[0]);
  ::close(link.fromChild[1]);
  if (errorFd >= 0) ::close(errorFd);
  if (outputFd >= 0) ::close(outputFd);
  // The starter has closed its copies of the child's ends by now, since its own copy of the
  // output's write end would keep that output from ever ending. When options.output is set,
  // nothing holds that write end after the exec and the output reads as ended.
  input = link.toChild[1];
  output = link.fromChild[0];
}

nkChildProcess::nkChildProcess(const std::function<int(nkParentLink&)>& body) {
  LinkPipes link;
  const pid_t parent = ::getpid();
  child = forkChild();
  // Without an exec, close-on-exec does nothing, so this copy closes the starter's ends by hand.
  // Otherwise readLine would not see the end while the child itself held the write end.
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    ::close(link.toChild[1]);
    ::close(link.fromChild[0]);
    int status = 1;
    try {
      nkParentLink parentLink(link.toChild[0], link.fromChild[1]);
      status = body(parentLink);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child process %d: %s\n", static_cast<int>(::getpid()), error.what());
    }
    // _exit does not flush stdio, so what the body printed would be lost without this.
    std::fflush(nullptr);
    // No destructors of the starter's objects, which the copy shares with it.
    ::_exit(status);
  }
  ::close(link.toChild[0]);
  ::close(link.fromChild[1]);
  input = link.toChild[1];
  output = link.fromChild[0];
}

nkChildProcess::~nkChildProcess() {
  // Closing the input comes first, since a child that reads lines ends by itself then. The output
  // is closed last, so that a child writing while it ends does not meet a broken pipe.
  if (input >= 0) ::close(input);
  if (child > 0 && stopSignal != 0) ::kill(child, stopSignal);
  if (child > 0) {
    int status = 0;
    // 0 means that the child still runs after 30 seconds. On -1 there is no child to wait for and
    // nothing is killed.
    if (reap(child, status, std::chrono::seconds(30)) == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
  }
  if (output >= 0) ::close(output);
}

void nkChildProcess::tell(const std::string& line) { writeAll(input, line + "\n", "writing to the child"); }

void nkChildProcess::finishInput(const std::string& bytes) {
  if (input < 0) throw std::logic_error("nkChildProcess: the input was closed already");
  try {
    writeAll(input, bytes, "writing to the child");
  } catch (const std::runtime_error&) {
    // EPIPE means the child closed its input before reading everything, which is allowed here;
    // write returns it only in a process that SIGPIPE does not end.
    if (errno != EPIPE) throw;
  }
  ::close(input);
  input = -1;
}

// Takes what the child has written, waiting up to the timeout for the first byte;
// false when nothing came.
bool nkChildProcess::fillBuffer(int timeoutMilliseconds) {
  if (outputEnded) return false;
  pollfd ready{output, POLLIN, 0};
  const int polled = ::poll(&ready, 1, timeoutMilliseconds);
  if (polled < 0 && errno != EINTR) fail("poll");
  // An interrupted poll ends up here too and counts as nothing received; the callers look again
  // while they have time left.
  if (polled <= 0) return false;
  char bytes[4096];
  const ssize_t got = ::read(output, bytes, sizeof bytes);
  // True without any new bytes: callers must search the buffer again and not assume that it grew.
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) {
    outputEnded = true;
    return false;
  }
  buffered.append(bytes, static_cast<std::size_t>(got));
  return true;
}

std::string nkChildProcess::answer(std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    // Buffered lines are served before the end of the output is considered, so answers written
    // just before the child ended are not lost.
    const std::size_t end = buffered.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return line;
    }
    if (outputEnded) throw std::runtime_error("the child ended without an answer (" + endWithoutReaping() + ")");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A negative timeout would make poll wait forever, so 5 ms past the deadline becomes 0. That
    // still allows one last look, and the throw needs both an empty look and no time left.
    if (!fillBuffer(static_cast<int>(std::max<std::int64_t>(left.count(), 0))) && left.count() <= 0)
      throw std::runtime_error("the child did not answer in time");
  }
}

// Looks at how the child ended and leaves it to be reaped, since the test may still
// kill or wait for it; the output ends a moment before the process does.
std::string nkChildProcess::endWithoutReaping() const {
  if (child <= 0) return "reaped already";
  const auto giveUp = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped later. While it still runs the call succeeds with
    // si_pid 0, so the pid has to be compared.
    if (::waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::string("waitid: ") + std::strerror(errno);
    if (info.si_pid == child) {
      if (info.si_code == CLD_EXITED) return "exit " + std::to_string(info.si_status);
      return "signal " + std::to_string(info.si_status) + " (" + ::strsignal(info.si_status) + ")";
    }
    if (Clock::now() >= giveUp) return "it still runs";
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::string nkChildProcess::remainingOutput(std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  while (!outputEnded) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("the child's output did not end in time");
    fillBuffer(static_cast<int>(left.count()));
  }
  return std::exchange(buffered, std::string());
}

bool nkChildProcess::answerStartingWith(const std::string& prefix, std::string& line,
                                        std::chrono::milliseconds patience) {
  try {
    for (;;) {
      // The patience starts anew for each line, and lines that do not match are dropped.
      line = answer(patience);
      if (line.compare(0, prefix.size(), prefix) == 0) return true;
    }
  } catch (const std::runtime_error&) {
    // answer throws both for an ended output and for a timeout; only the first becomes false.
    if (outputEnded) return false;
    throw;
  }
}

bool nkChildProcess::hasAnswer() {
  while (buffered.find('\n') == std::string::npos) {
    if (!fillBuffer(0)) return outputEnded;
  }
  return true;
}

nkChildEnd nkChildProcess::kill(int signal) {
  // A reaped pid may already belong to another process, so no signal may be sent to it.
  if (child <= 0) throw std::logic_error("nkChildProcess: the child was reaped already");
  ::kill(child, signal);
  nkChildEnd end;
  // This wait has no time limit, so the signal must be one that ends the child.
  while (::waitpid(child, &end.waitStatus, 0) < 0 && errno == EINTR) {
  }
  child = -1;
  return end;
}

nkChildEnd nkChildProcess::wait(std::chrono::milliseconds patience) {
  if (child <= 0) throw std::logic_error("nkChildProcess: the child was reaped already");
  nkChildEnd end;
  const pid_t done = reap(child, end.waitStatus, patience);
  // The child stays unreaped and owned after this throw, so kill or the destructor can still end
  // it.
  if (done == 0) throw std::runtime_error("the child did not end in time");
  if (done < 0) fail("waitpid");
  child = -1;
  return end;
}
