#include "nkPrivateSharedMemory.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

std::string nkInPrivateSharedMemory(const char* size, const std::function<std::string()>& body) {
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    std::string text;
    if (::unshare(CLONE_NEWNS) != 0) {
      text = "skip unshare: " + std::string(std::strerror(errno));
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount("tmpfs", "/dev/shm", "tmpfs", 0, (std::string("mode=1777,size=") + size).c_str()) != 0) {
      text = "skip mount: " + std::string(std::strerror(errno));
    } else {
      try {
        text = body();
      } catch (const std::exception& error) {
        text = std::string("raised: ") + error.what();
      }
    }
    const bool written = ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}
