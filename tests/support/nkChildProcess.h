#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// How a child ended, from its wait status.
struct nkChildEnd {
  int waitStatus = 0;

  bool exited() const;
  int exitCode() const;  // -1 unless it exited
  bool killedBy(int signal) const;
  // As a shell reports it: the exit code, or 128 + the signal.
  int shellStatus() const;
  // "exit 3", "signal 9 (Killed)": for failure messages.
  std::string text() const;
};

// The child's side of its link to the test: the lines the test tells it and the
// lines it answers with, as a forked child of nkChildProcess sees them.
class nkParentLink {
 public:
  nkParentLink(int fromParent, int toParent) : input(fromParent), output(toParent) {}

  // The next line, without its end; false once the test closed its side.
  bool readLine(std::string& line);
  void writeLine(const std::string& line);

 private:
  int input;
  int output;
  std::string buffered;
};

// A process started by a test or a benchmark and spoken to one line at a time: the
// test writes lines to the child's input and reads the lines it answers with. Either
// another program, exec'd so that it shares no descriptor, mapping or lock of the
// starter's, or a function run in a forked copy of the starter, whose exit code is
// what the function returns (1 when it throws, after its reason on standard error).
// Owns the child: the destructor closes its input, waits for it to end and kills it
// when it does not. A child that was reaped (kill, wait) is not touched again.
class nkChildProcess {
 public:
  struct Options {
    // Files (a terminal's path too) for the child's standard error, inherited when
    // empty, and for its standard output, instead of the lines.
    std::string errors;
    std::string output;
    std::vector<std::string> environment;  // NAME=VALUE entries added to the starter's
    // Sent by the destructor before it waits, for a child that runs until told to stop
    // rather than until its input closes; 0 sends nothing.
    int stopSignal = 0;
  };

  explicit nkChildProcess(const std::vector<std::string>& argv);
  nkChildProcess(const std::vector<std::string>& argv, const Options& options);
  // The function runs in the forked child, which ends when it returns.
  explicit nkChildProcess(const std::function<int(nkParentLink&)>& body);
  virtual ~nkChildProcess();
  nkChildProcess(const nkChildProcess&) = delete;
  nkChildProcess& operator=(const nkChildProcess&) = delete;

  // Writes one line to the child's input.
  void tell(const std::string& line);
  // Writes `bytes` as they are and closes the child's input, so that it reads to its
  // end. A child that ends before it has read them all is no error.
  void finishInput(const std::string& bytes);
  // Reads one line of its output; throws when the child ends first or when nothing
  // comes within the patience (which only keeps a broken test from hanging).
  std::string answer(std::chrono::milliseconds patience = std::chrono::seconds(60));
  std::string ask(const std::string& line) {
    tell(line);
    return answer();
  }
  // Reads lines until one starts with `prefix`; false when the output ends first.
  bool answerStartingWith(const std::string& prefix, std::string& line,
                          std::chrono::milliseconds patience = std::chrono::seconds(60));
  // The rest of the child's output, unread lines included, up to its end; throws when
  // the output does not end within the patience.
  std::string remainingOutput(std::chrono::milliseconds patience = std::chrono::seconds(60));
  // True when a whole line of output is ready (or the output ended), without waiting.
  bool hasAnswer();

  pid_t pid() const { return child; }
  bool running() const { return child > 0; }
  // Sends the signal and reaps the child.
  nkChildEnd kill(int signal = SIGKILL);
  // Waits for the child to end by itself; throws when it does not within the patience.
  nkChildEnd wait(std::chrono::milliseconds patience = std::chrono::seconds(60));

 private:
  bool fillBuffer(int timeoutMilliseconds);
  std::string endWithoutReaping() const;

  pid_t child = -1;
  int stopSignal = 0;
  int input = -1;
  int output = -1;
  std::string buffered;
  bool outputEnded = false;
};
