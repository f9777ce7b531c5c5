/*
 * Runs the body in a child that first gets its own mount namespace and a fresh /dev/shm, then
 * passes the outcome back as text.
 */
#include "nkPrivateSharedMemory.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "nkChildProcess.h"

std::string nkInPrivateSharedMemory(const char* size, const std::function<std::string()>& body) {
  nkChildProcess child([&](nkParentLink& parent) {
    std::string text;
    // The order matters: the namespace comes first, then private propagation, so that the tmpfs
    // mount stays out of the parent's view.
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
    parent.writeLine(text);
    return 0;
  });
  // The output is taken before the wait, so a child with much to write is not left blocked on a
  // full pipe.
  std::string text = child.remainingOutput();
  // The line end that writeLine added.
  if (!text.empty()) text.pop_back();
  const nkChildEnd end = child.wait();
  // A child that died on the way must not read as one that found nothing wrong.
  if (end.exitCode() != 0) text += (text.empty() ? "" : "; ") + std::string("the child ended: ") + end.text();
  return text;
}
