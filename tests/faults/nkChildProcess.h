#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// A program started by a test (fork and exec, so it shares no descriptor, mapping or
// lock of the test's own), spoken to over its standard input and output one line at
// a time. Its standard error goes to the test's, or to a file when one is named; its
// standard output may go to a file too, for a program that writes more than a test
// reads.
// Owns the child: the destructor closes its input, waits for it to end and kills it
// when it does not. A killed or reaped child is not touched again.
class nkChildProcess {
 public:
  nkChildProcess(const std::vector<std::string>& argv, const std::string& errorFile = "",
                 const std::string& outputFile = "");
  ~nkChildProcess();
  nkChildProcess(const nkChildProcess&) = delete;
  nkChildProcess& operator=(const nkChildProcess&) = delete;

  // Writes one line to the child's input.
  void tell(const std::string& line);
  // Reads one line of its output; throws when the child ends first or when nothing
  // comes within the patience (which only keeps a broken test from hanging).
  std::string answer(std::chrono::milliseconds patience = std::chrono::seconds(60));
  std::string ask(const std::string& line) {
    tell(line);
    return answer();
  }
  // True when a whole line of output is ready, without waiting.
  bool hasAnswer();

  pid_t pid() const { return child; }
  bool running() const { return child > 0; }
  // Sends the signal and reaps the child; its wait status.
  int kill(int signal);
  // Waits for the child to end by itself; its exit status, or 128 + the signal.
  int wait(std::chrono::milliseconds patience = std::chrono::seconds(60));

 private:
  bool fillBuffer(int timeoutMilliseconds);

  pid_t child = -1;
  int input = -1;
  int output = -1;
  std::string buffered;
  bool outputEnded = false;
};

// The status that wait() reports, as a shell would: the exit code, or 128 + signal.
int exitStatusOf(int waitStatus);
