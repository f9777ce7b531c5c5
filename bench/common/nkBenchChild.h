#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Waits for the child `pid` to end; its exit status, -1 when it did not exit normally.
inline int nkBenchExitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A forked process that runs `body` and exits; waited for on destruction. The body
// must end by itself (a stop message, or the end of its pipe or socket).
class nkBenchChild {
 public:
  template <class Body>
  explicit nkBenchChild(Body&& body) {
    std::fflush(nullptr);
    child = ::fork();
    if (child < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (child == 0) {
      int status = 0;
      try {
        body();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "bench child: %s\n", error.what());
        status = 1;
      }
      std::fflush(nullptr);
      ::_exit(status);
    }
  }
  ~nkBenchChild() { wait(); }
  nkBenchChild(const nkBenchChild&) = delete;
  nkBenchChild& operator=(const nkBenchChild&) = delete;

  pid_t pid() const { return child; }

  // The child's exit status (-1 when it did not exit normally); waits for it once.
  int wait() {
    if (child > 0) exitStatus = nkBenchExitStatus(std::exchange(child, -1));
    return exitStatus;
  }

 private:
  pid_t child = -1;
  int exitStatus = -1;
};

// Another program (or this one again in another role) started with its standard
// input and output on pipes that this side writes and reads line by line. Stopped
// with SIGTERM and waited for on destruction unless it was waited for before.
class nkBenchProcess {
 public:
  explicit nkBenchProcess(const std::vector<std::string>& argv) {
    int fds[2];
    int inputFds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::pipe2(inputFds, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    child = ::fork();
    if (child < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (child == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(inputFds[0], STDIN_FILENO);
      ::execv(args[0], args.data());
      std::fprintf(stderr, "bench: cannot start %s: %s\n", args[0], std::strerror(errno));
      ::_exit(127);
    }
    ::close(fds[1]);
    ::close(inputFds[0]);
    input = inputFds[1];
    output = ::fdopen(fds[0], "r");
    if (!output) throw std::runtime_error("fdopen failed");
  }
  ~nkBenchProcess() {
    ::close(input);
    stop();
    if (output) std::fclose(output);
  }
  nkBenchProcess(const nkBenchProcess&) = delete;
  nkBenchProcess& operator=(const nkBenchProcess&) = delete;

  pid_t pid() const { return child; }

  // The next line it writes, without its line end; false at the end of its output.
  bool readLine(std::string& line) {
    line.clear();
    for (int c; (c = std::fgetc(output)) != EOF;) {
      if (c == '\n') return true;
      line.push_back(static_cast<char>(c));
    }
    return !line.empty();
  }

  // Writes one line to its standard input; false when it no longer reads.
  bool tell(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Reads lines until one starts with `prefix`; false when the output ends first.
  bool readLineStartingWith(const std::string& prefix, std::string& line) {
    while (readLine(line))
      if (line.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

  // Asks it to end (SIGTERM) and waits; its exit status, -1 when it did not exit.
  int stop() {
    if (child > 0) ::kill(child, SIGTERM);
    return wait();
  }

  int wait() {
    if (child > 0) exitStatus = nkBenchExitStatus(std::exchange(child, -1));
    return exitStatus;
  }

 private:
  pid_t child = -1;
  int exitStatus = -1;
  int input = -1;
  std::FILE* output = nullptr;
};
