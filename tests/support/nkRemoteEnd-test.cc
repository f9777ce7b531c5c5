#include "nkRemoteEnd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "nkMessagePipe.h"
#include "nkTestName.h"
#include "nkTestWire.h"

using nkpipe::nkPeerError;

namespace {

using namespace std::chrono_literals;

std::string receivedKey(nkMessagePipe& end) {
  std::string key;
  std::string value;
  nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
  return end.receive(message, 5000) ? key : "(nothing)";
}

// The child carries commands out in the order they were told; each answer goes to its
// own command, whichever the test takes first.
TEST(RemoteEnd, AnswersTakenOutOfOrderBelongToTheirOwnCommands) {
  const nkScopedTestName name{"nkt"};
  nkMessagePipe local(name, nkPipeRole::Host);
  local.attach();
  nkRemoteEnd remote(name);
  ASSERT_EQ(remote.open(), nkEndSide::Secondary);
  auto first = remote.startSend("first", nkTestWire::pattern(10));
  auto second = remote.startSend("second", "");
  auto reply = remote.startReceive(30s);
  second.get();
  EXPECT_EQ(receivedKey(local), "first");
  EXPECT_EQ(receivedKey(local), "second");
  EXPECT_FALSE(reply.ready()) << "the receive ended before anything was sent";
  ASSERT_TRUE(local.sendData("answer", "42", 2, 0));
  EXPECT_EQ(reply.get(), (nkEndMessage{"answer", "42"}));
  first.get();
}

// A command the child cannot carry out throws here with the child's reason and leaves
// the child serving; a peer client's failure is its result instead.
TEST(RemoteEnd, FailureInTheChildThrowsAndAClientsErrorIsItsResult) {
  const nkScopedTestName name{"nkt"};
  nkRemoteEnd remote(name);
  try {
    remote.send("key", "value");
    ADD_FAILURE() << "a send without an open end went through";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("no open end"), std::string::npos) << error.what();
  }
  const nkClientResult attached = remote.attach(100ms);
  EXPECT_FALSE(attached.ok);
  EXPECT_EQ(attached.kind, nkPeerError::Kind::NoHost) << attached;
  EXPECT_NE(attached.what.find(name.name()), std::string::npos) << attached;
  EXPECT_EQ(remote.finish(), 0);
}

}  // namespace
