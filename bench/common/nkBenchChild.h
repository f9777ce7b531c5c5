#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

// A forked process that runs `body` and exits; waited for (or killed) on destruction.
class nkBenchChild {
 public:
  template <class Body>
  explicit nkBenchChild(Body&& body) {
    std::fflush(nullptr);
    child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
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
  ~nkBenchChild() {
    if (child > 0) ::waitpid(child, nullptr, 0);
  }
  nkBenchChild(const nkBenchChild&) = delete;
  nkBenchChild& operator=(const nkBenchChild&) = delete;

  pid_t pid() const { return child; }

 private:
  pid_t child = -1;
};
