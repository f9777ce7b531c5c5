// A peer written from the wire format alone (nkWireOnlyEnd), in a forked child,
// against the module loaded in this process: the host's close and reopen leave what
// such a peer uses alone, and it stays answered.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "nkFaultFixture.h"
#include "nkWireOnlyEnd.h"

namespace {

using nkWireOnlyPeer = nkPeerFaultTest;

TEST_F(nkWireOnlyPeer, StaysAnsweredAcrossTheHostsCloseAndReopen) {
  openHost();
  int attached[2], reopened[2];
  ASSERT_EQ(::pipe(attached), 0);
  ASSERT_EQ(::pipe(reopened), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      nkWireOnlyEnd peer(name);
      char byte = peer.isSecondary() ? '1' : '0';
      if (::write(attached[1], &byte, 1) != 1 || ::read(reopened[0], &byte, 1) != 1) ::_exit(2);
      peer.send("hasScene");
      std::string key, value;
      const bool answered = peer.receive(key, value, 20000) && key == "hasScene" && value == "false";
      ::_exit(answered ? 0 : 1);
    } catch (...) {
      ::_exit(3);
    }
  }
  char byte = 0;
  ASSERT_EQ(::read(attached[0], &byte, 1), 1);
  EXPECT_EQ(byte, '1');
  host->close();
  EXPECT_EQ(sharedObjectCount(name), 3) << "the close removed what the peer uses";
  EXPECT_EQ(readControlBlock(name).ref, 1u);
  openHost();
  ASSERT_EQ(::write(reopened[1], "1", 1), 1);
  int status = 0;
  pumpUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not answered, 2: pipe, 3: raised";
}

}  // namespace
