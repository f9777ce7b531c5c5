/*
 * Runs a program as a child process with pipes on its standard input and output. tell() writes
 * lines into one pipe; answer() and hasAnswer() read the other through fillBuffer(), which
 * collects bytes in buffered until a newline completes a line. With an output file given, the
 * child's output goes there and the pipe only reports its end. kill() and a successful wait()
 * reset child to -1, so later calls and the destructor leave that pid alone.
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
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A wait for a pid that cannot block: the pid is looked at again and again until it
// ends or the patience runs out. 0 while the child still runs.
pid_t reap(pid_t child, int& status, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return done;
    if (done < 0 && errno != EINTR) return -1;
    // Checked after waitpid, so even zero patience gets one look at the child.
    if (Clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

// Folds both endings into one number as shells do: exit(3) gives 3, death by SIGKILL (9) gives
// 137.
int exitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

namespace {

int openForWriting(const std::string& path) {
  if (path.empty()) return -1;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) fail("open " + path);
  return fd;
}

}  // namespace

nkChildProcess::nkChildProcess(const std::vector<std::string>& argv, const std::string& errorFile,
                               const std::string& outputFile) {
  if (argv.empty()) throw std::invalid_argument("nkChildProcess: no program");
  std::vector<char*> arguments;
  // Built before the fork, since allocating in the child of a threaded process could deadlock. The
  // pointers borrow argv's strings.
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps the child from inheriting the write end of its own input, which would hide
  // end of file from it. The dup2 copies lack the flag and survive exec.
  if (::pipe2(toChild, O_CLOEXEC) != 0) fail("pipe");
  if (::pipe2(fromChild, O_CLOEXEC) != 0) fail("pipe");
  const int errorFd = openForWriting(errorFile);
  const int outputFd = openForWriting(outputFile);
  const pid_t parent = ::getpid();
  child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    // Only calls that are safe between fork and exec in a process with threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; a changed parent pid reveals
    // one that died before.
    if (::getppid() != parent) ::_exit(126);
    ::dup2(toChild[0], STDIN_FILENO);
    ::dup2(outputFd >= 0 ? outputFd : fromChild[1], STDOUT_FILENO);
    if (errorFd >= 0) ::dup2(errorFd, STDERR_FILENO);
    ::execv(arguments[0], arguments.data());
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (errorFd >= 0) ::close(errorFd);
  if (outputFd >= 0) ::close(outputFd);
  input = toChild[1];
  output = fromChild[0];
}

nkChildProcess::~nkChildProcess() {
  // Closed before waiting, so a child that reads to end of file can finish by itself within the 30
  // seconds.
  if (input >= 0) ::close(input);
  if (child > 0) {
    int status = 0;
    if (reap(child, status, std::chrono::seconds(30)) == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
  }
  if (output >= 0) ::close(output);
}

void nkChildProcess::tell(const std::string& line) {
  const std::string framed = line + "\n";
  std::size_t written = 0;
  while (written < framed.size()) {
    const ssize_t put = ::write(input, framed.data() + written, framed.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) fail("writing to the child");
    written += static_cast<std::size_t>(put);
  }
}

// Takes what the child has written, waiting up to the timeout for the first byte;
// false when nothing came.
bool nkChildProcess::fillBuffer(int timeoutMilliseconds) {
  if (outputEnded) return false;
  pollfd ready{output, POLLIN, 0};
  const int polled = ::poll(&ready, 1, timeoutMilliseconds);
  if (polled < 0 && errno != EINTR) fail("poll");
  if (polled <= 0) return false;
  char bytes[4096];
  const ssize_t got = ::read(output, bytes, sizeof bytes);
  // Nothing was read, but true makes the callers try again.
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
    const std::size_t end = buffered.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return line;
    }
    if (outputEnded) throw std::runtime_error("the child ended without an answer");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A negative timeout would make poll wait forever, hence the clamp to 0. As left predates the
    // poll, a wait that runs out gets one more pass without blocking before the throw.
    if (!fillBuffer(static_cast<int>(std::max<std::int64_t>(left.count(), 0))) && left.count() <= 0)
      throw std::runtime_error("the child did not answer in time");
  }
}

bool nkChildProcess::hasAnswer() {
  while (buffered.find('\n') == std::string::npos) {
    // Ended output also counts as true: answer() will then throw at once instead of waiting.
    if (!fillBuffer(0)) return outputEnded;
  }
  return true;
}

// Returns the raw wait status, unlike wait(), so exitStatusOf() must decode it. The wait has no
// limit: the signal has to end the child.
int nkChildProcess::kill(int signal) {
  if (child <= 0) return -1;
  ::kill(child, signal);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  child = -1;
  return status;
}

int nkChildProcess::wait(std::chrono::milliseconds patience) {
  if (child <= 0) return -1;
  int status = 0;
  const pid_t done = reap(child, status, patience);
  // child stays set here, so the caller can still kill() it or wait again.
  if (done == 0) throw std::runtime_error("the child did not end in time");
  child = -1;
  return done < 0 ? -1 : exitStatusOf(status);
}
