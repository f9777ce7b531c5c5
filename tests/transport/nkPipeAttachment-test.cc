#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "nkMessagePipe.h"
#include "nkPipeObjects.h"
#include "nkRemoteEnd.h"
#include "nkTestName.h"

using namespace std::chrono_literals;

namespace {

// The library opens a control block with neither O_CREAT nor the O_CLOEXEC that all of
// our own opens add; once such an open of `armedName` has returned, `afterOpen` runs
// once, in this process only (children forked before it was armed keep it disarmed).
std::string armedName;
std::function<void()> afterOpen;

bool isLibraryOpenOf(const char* path, int flags) {
  if (armedName.empty() || (flags & (O_CREAT | O_CLOEXEC)) != 0) return false;
  const std::string name = path[0] == '/' ? path + 1 : path;
  return name == armedName;
}

}  // namespace

// Interposed for the whole test program: every call goes on to the C library's own.
extern "C" int shm_open(const char* path, int flags, mode_t mode) {
  using Open = int (*)(const char*, int, mode_t);
  static const auto next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "shm_open"));
  const int fd = next(path, flags, mode);
  if (fd >= 0 && isLibraryOpenOf(path, flags)) {
    armedName.clear();
    const std::function<void()> run = std::move(afterOpen);
    run();
  }
  return fd;
}

// A host that leaves and a new one that takes the name while a peer is between its
// open of the control block and its look at who is there: the peer must attach to the
// new host's objects, never read the earlier host's block beside the new one's locks
// (which told it that the host had left).
TEST(nkPipeAttachment, HostReplacedWhileAPeerOpensItsBlockIsTheOneThePeerJoins) {
  const nkScopedTestName name{"nkt"};
  nkRemoteEnd earlierHost(name, nkPipeRole::Host);
  nkRemoteEnd nextHost(name, nkPipeRole::Host);
  ASSERT_TRUE(earlierHost.open());

  armedName = nkPipeObjectsOf(name).controlBlock;
  afterOpen = [&] {
    earlierHost.close();
    ASSERT_TRUE(nextHost.open());
  };
  nkMessagePipe peer(name, nkPipeRole::Peer);
  ASSERT_NO_THROW(peer.attach());
  EXPECT_TRUE(armedName.empty()) << "the replacement never ran";

  const std::string value = "from the peer";
  nkPipeMessage message("hello", value);
  ASSERT_TRUE(peer.send(message, 5000));
  EXPECT_EQ(nextHost.receive(5000ms), (nkEndMessage{"hello", value}));
}
