/*
 * Keeps forked children spinning until the write end of a shared pipe is closed. The parent holds
 * that end, and every child closes its inherited copy so that the parent's close is the last.
 */
#include "nkBusyLoad.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// What keeps the compiler from dropping the spinning.
volatile unsigned long sink;

void spinUntilClosed(int stopReadEnd) {
  unsigned long work = 0;
  for (;;) {
    for (int i = 0; i < 1000000; ++i) work += static_cast<unsigned long>(i) * 2654435761u;
    sink = work;
    // Nothing is written to the pipe, so a nonzero result comes from the hang-up; the zero timeout
    // keeps the check from sleeping.
    pollfd stop{stopReadEnd, POLLIN, 0};
    if (::poll(&stop, 1, 0) != 0) return;
  }
}

}  // namespace

nkBusyLoad::nkBusyLoad(int processes) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  stopWriteEnd = fds[1];
  for (int i = 0; i < processes; ++i)
    children.push_back(std::make_unique<nkChildProcess>([readEnd = fds[0], writeEnd = fds[1]](nkParentLink&) {
      ::close(writeEnd);
      spinUntilClosed(readEnd);
      return 0;
    }));
  ::close(fds[0]);
}

nkBusyLoad::~nkBusyLoad() {
  // A child stopped by `pause` could not notice the hang-up, so it is continued first.
  resume();
  ::close(stopWriteEnd);
  children.clear();
}

void nkBusyLoad::pause() {
  for (const auto& child : children) ::kill(child->pid(), SIGSTOP);
}

void nkBusyLoad::resume() {
  for (const auto& child : children) ::kill(child->pid(), SIGCONT);
}
