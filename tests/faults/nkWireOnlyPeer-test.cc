// A peer written from the wire format alone (nkWireOnlyEnd), in a forked child,
// against the module loaded in this process: the host's close and reopen leave what
// such a peer uses alone, and it stays answered.
#include <gtest/gtest.h>

#include <string>

#include "nkFaultFixture.h"
#include "nkWireOnlyEnd.h"

namespace {

using nkWireOnlyPeer = nkPeerFaultTest;

TEST_F(nkWireOnlyPeer, StaysAnsweredAcrossTheHostsCloseAndReopen) {
  openHost();
  nkChildProcess peer([this](nkParentLink& test) {
    nkWireOnlyEnd end(name);
    test.writeLine(end.isSecondary() ? "secondary" : "primary");
    std::string line;
    if (!test.readLine(line) || line != "reopened") return 2;
    end.send("hasScene");
    std::string key, value;
    return end.receive(key, value, 20000) && key == "hasScene" && value == "false" ? 0 : 3;
  });
  EXPECT_EQ(peer.answer(), "secondary");
  host->close();
  EXPECT_EQ(sharedObjectCount(name), 3) << "the close removed what the peer uses";
  EXPECT_EQ(readControlBlock(name).ref, 1u);
  openHost();
  peer.tell("reopened");
  pumpUntil([&] { return peer.hasAnswer(); });
  EXPECT_EQ(peer.wait().text(), "exit 0") << "exit 1: raised (its reason above), 2: not told of the reopen, 3: not answered";
}

}  // namespace
