#include "nkMessagePipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include <chrono>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "nkLivenessFile.h"
#include "nkPipeError.h"
#include "nkPipeExtensions.h"
#include "nkPipeObjects.h"
#include "nkRemoteEnd.h"
#include "nkPipeProtocol.h"
#include "nkTestName.h"

namespace bip = boost::interprocess;

namespace {

struct ControlBlockValues {
  std::uint32_t ref;
  std::uint64_t id;
};

ControlBlockValues readControlBlock(const std::string& name) {
  bip::managed_shared_memory block(bip::open_only, name.c_str());
  return {*block.find<std::uint32_t>("ref").first, *block.find<std::uint64_t>("id").first};
}

int sharedObjectsPresent(const std::string& name) {
  int present = 0;
  const nkPipeObjectNames objects = nkPipeObjectsOf(name);
  for (const std::string* objectName : {&objects.controlBlock, &objects.firstQueue, &objects.secondQueue}) {
    try {
      bip::shared_memory_object object(bip::open_only, objectName->c_str(), bip::read_only);
      ++present;
    } catch (const bip::interprocess_exception&) {
    }
  }
  return present;
}

struct Received {
  bool ok;
  std::string key;
  std::string value;
};

Received receiveFrom(nkMessagePipe& end, std::uint32_t timeout) {
  Received received{false, {}, {}};
  nkPipeMessage message = nkPipeMessage::intoStrings(received.key, received.value);
  received.ok = end.receive(message, timeout);
  return received;
}

bool sendText(nkMessagePipe& end, const std::string& key, const std::string& value) {
  nkPipeMessage message(key, value);
  return end.send(message, 0);
}

template <class Condition>
void waitUntil(Condition condition) {
  while (!condition()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace

// This process's end opened first (the primary side), then a remote end (secondary).
class nkMessagePipeConnected : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(local.open());
    remote = std::make_unique<nkRemoteEnd>(name);
    ASSERT_EQ(remote->ask("open"), "1");
  }

  const nkScopedTestName name{"nkt"};
  nkMessagePipe local{name};
  std::unique_ptr<nkRemoteEnd> remote;
};

TEST(nkMessagePipe, RolesFollowTheOrderOfOpeningAndClosing) {
  const nkScopedTestName name{"nkt"};
  nkRemoteEnd a(name), b(name), c(name);

  ASSERT_EQ(a.ask("open"), "1");
  EXPECT_EQ(a.ask("role"), "primary");
  EXPECT_EQ(readControlBlock(name).ref, 1u);
  EXPECT_EQ(readControlBlock(name).id, 0u);

  ASSERT_EQ(b.ask("open"), "1");
  EXPECT_EQ(b.ask("role"), "secondary");
  EXPECT_EQ(readControlBlock(name).ref, 2u);
  EXPECT_NE(readControlBlock(name).id, 0u);

  ASSERT_EQ(b.ask("close"), "closed");
  EXPECT_EQ(readControlBlock(name).ref, 1u);
  EXPECT_EQ(readControlBlock(name).id, 0u);

  ASSERT_EQ(c.ask("open"), "1");
  EXPECT_EQ(c.ask("role"), "secondary");
  const std::uint64_t cIdentity = readControlBlock(name).id;
  EXPECT_NE(cIdentity, 0u);

  ASSERT_EQ(a.ask("close"), "closed");
  EXPECT_EQ(readControlBlock(name).ref, 1u);
  EXPECT_EQ(readControlBlock(name).id, cIdentity);
  EXPECT_EQ(sharedObjectsPresent(name), 3);

  ASSERT_EQ(a.ask("open"), "1");
  EXPECT_EQ(a.ask("role"), "primary");
  EXPECT_EQ(readControlBlock(name).ref, 2u);
  EXPECT_EQ(readControlBlock(name).id, cIdentity);
  ASSERT_EQ(a.ask("send hello 10"), "1");
  EXPECT_EQ(c.ask("receive 0"), "1 hello 10 1");
  ASSERT_EQ(c.ask("send back 5000"), "1");
  EXPECT_EQ(a.ask("receive 0"), "1 back 5000 1");

  ASSERT_EQ(a.ask("close"), "closed");
  ASSERT_EQ(c.ask("close"), "closed");
  EXPECT_EQ(sharedObjectsPresent(name), 0);
}

TEST(nkMessagePipe, ThirdOpenerIsAFurtherPrimarySide) {
  const nkScopedTestName name{"nkt"};
  nkRemoteEnd a(name), b(name), c(name);
  ASSERT_EQ(a.ask("open"), "1");
  ASSERT_EQ(b.ask("open"), "1");
  ASSERT_EQ(c.ask("open"), "1");
  EXPECT_EQ(c.ask("role"), "primary");
  EXPECT_EQ(readControlBlock(name).ref, 3u);
}

TEST(nkMessagePipe, SecondOpenOfAnOpenEndFailsAndChangesNothing) {
  const nkScopedTestName name{"nkt"};
  nkMessagePipe end(name);
  ASSERT_TRUE(end.open());
  EXPECT_FALSE(end.open());
  EXPECT_EQ(readControlBlock(name).ref, 1u);
  EXPECT_EQ(readControlBlock(name).id, 0u);
  EXPECT_FALSE(end.isSecondarySide());
}

TEST(nkMessagePipe, LastCloseRemovesTheObjectsAndTheNextOpenCreatesThemAnew) {
  const nkScopedTestName name{"nkt"};
  {
    nkRemoteEnd a(name), b(name);
    ASSERT_EQ(a.ask("open"), "1");
    ASSERT_EQ(b.ask("open"), "1");
    ASSERT_EQ(a.ask("send unread 100"), "1");
    ASSERT_EQ(a.ask("close"), "closed");
    EXPECT_EQ(sharedObjectsPresent(name), 3);
    ASSERT_EQ(b.ask("close"), "closed");
    EXPECT_EQ(sharedObjectsPresent(name), 0);
  }
  nkMessagePipe end(name);
  ASSERT_TRUE(end.open());
  EXPECT_FALSE(end.isSecondarySide());
  EXPECT_EQ(readControlBlock(name).ref, 1u);
  EXPECT_EQ(end.pendingMessages(), 0u);
}

TEST_F(nkMessagePipeConnected, MessagesTravelBothWaysInOrderAndUnmixed) {
  ASSERT_EQ(remote->ask("send first 9000"), "1");
  ASSERT_EQ(remote->ask("send second 1"), "1");
  ASSERT_EQ(remote->ask("send third 0"), "1");
  for (const auto& [key, size] : {std::pair<const char*, std::size_t>{"first", 9000}, {"second", 1}, {"third", 0}}) {
    const Received received = receiveFrom(local, 0);
    ASSERT_TRUE(received.ok);
    EXPECT_EQ(received.key, key);
    EXPECT_EQ(received.value, patternValue(size));
  }

  ASSERT_TRUE(sendText(local, "one", patternValue(300000)));
  ASSERT_TRUE(sendText(local, "two", patternValue(3)));
  EXPECT_EQ(remote->ask("receive 0"), "1 one 300000 1");
  EXPECT_EQ(remote->ask("receive 0"), "1 two 3 1");
}

TEST_F(nkMessagePipeConnected, PendingMessagesCountsChunksAndNeverWaits) {
  EXPECT_EQ(local.pendingMessages(), 0u);
  ASSERT_EQ(remote->ask("send image 10240"), "1");
  EXPECT_EQ(local.pendingMessages(), 3u);
  EXPECT_TRUE(receiveFrom(local, 0).ok);
  EXPECT_EQ(local.pendingMessages(), 0u);
}

TEST_F(nkMessagePipeConnected, TimedReceiveOnAnEmptyQueueFailsAfterItsTimeout) {
  std::string key, value;
  nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(local.receive(message, 50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(message.cursor, nullptr);
}

TEST_F(nkMessagePipeConnected, LargeSendWaitsForRoomAndFinishesOnceTheReceiverTookEnough) {
  bip::message_queue raw(bip::open_only, nkPipeObjectsOf(name).firstQueue.c_str());
  std::uint8_t chunk[kQueueMessageSize];
  bip::message_queue::size_type length;
  unsigned int priority;

  remote->tell("send image 1228800");  // 301 chunks
  waitUntil([&] { return local.pendingMessages() == kQueueDepth; });
  for (int taken = 0; taken < 44; ++taken) raw.receive(chunk, sizeof chunk, length, priority);
  waitUntil([&] { return local.pendingMessages() == kQueueDepth; });
  EXPECT_FALSE(remote->hasAnswer());  // 300 of 301 chunks have moved: the sender still waits
  raw.receive(chunk, sizeof chunk, length, priority);
  EXPECT_EQ(remote->answer(), "1");
  EXPECT_EQ(local.pendingMessages(), kQueueDepth);
}

TEST_F(nkMessagePipeConnected, TimedSendIntoAFullQueueFailsAndQueuesNothingMore) {
  const std::string frame(2 * kQueueDepth * kChunkContentCapacity, 'x');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(local.sendData(kImageKey, frame.data(), frame.size(), 50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(remote->ask("pending"), std::to_string(kQueueDepth));
}

TEST_F(nkMessagePipeConnected, OverlongKeyIsRefusedBeforeAnyChunkIsQueued) {
  EXPECT_FALSE(sendText(local, std::string(kMaxKeyLength + 1, 'k'), "v"));
  EXPECT_EQ(remote->ask("pending"), "0");
  EXPECT_TRUE(sendText(local, std::string(kMaxKeyLength, 'k'), ""));
  EXPECT_EQ(remote->ask("pending"), "1");
}

// A frame of this many chunks fills the queue and then waits on its reader.
constexpr std::size_t kChunksBeyondTheQueue = kQueueDepth + 20;
const std::string kQueueOverflow(kChunksBeyondTheQueue * kChunkContentCapacity, 'f');

TEST_F(nkMessagePipeConnected, ReaderThatTakesNothingEndsTheSendAtTheStallLimit) {
  local.setStallLimit(nkTimeout::of(std::chrono::milliseconds(50)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(local.sendData("image", kQueueOverflow.data(), kQueueOverflow.size(), 0));
  EXPECT_EQ(local.lastWaitEnd(), nkWaitEnd::Stalled);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(nkMessagePipeConnected, SlowButSteadyReaderIsNeverCutOff) {
  local.setStallLimit(nkTimeout::of(std::chrono::milliseconds(60)));
  bip::message_queue raw(bip::open_only, nkPipeObjectsOf(name).secondQueue.c_str());
  std::thread reader([&] {
    std::uint8_t chunk[kQueueMessageSize];
    bip::message_queue::size_type length;
    unsigned int priority;
    // Each pause is shorter than the limit, all of them together far longer.
    for (std::size_t taken = 0; taken < kChunksBeyondTheQueue; ++taken) {
      if (taken >= kQueueDepth - 20) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      raw.receive(chunk, sizeof chunk, length, priority);
    }
  });
  EXPECT_TRUE(local.sendData("image", kQueueOverflow.data(), kQueueOverflow.size(), 0));
  EXPECT_EQ(local.lastWaitEnd(), nkWaitEnd::Completed);
  reader.join();
}

TEST_F(nkMessagePipeConnected, RaisedStopFlagEndsAWaitWithoutLimit) {
  std::atomic<bool> stop{false};
  local.setStopFlag(&stop);
  std::thread stopper([&] {
    waitUntil([&] { return remote->ask("pending") == std::to_string(kQueueDepth); });
    stop = true;
  });
  EXPECT_FALSE(local.sendData("image", kQueueOverflow.data(), kQueueOverflow.size(), 0));
  EXPECT_EQ(local.lastWaitEnd(), nkWaitEnd::Stopped);
  stopper.join();

  std::string key, value;
  nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
  EXPECT_FALSE(local.receive(message, 0));
  EXPECT_EQ(local.lastWaitEnd(), nkWaitEnd::Stopped);
}

TEST_F(nkMessagePipeConnected, RefusedChunkEndsTheReceiveWhenNothingElseWaits) {
  bip::message_queue raw(bip::open_only, nkPipeObjectsOf(name).firstQueue.c_str());
  const auto sendRaw = [&](std::uint32_t flags, std::uint64_t keyLength) {
    std::uint8_t chunk[kQueueMessageSize] = {};
    std::memcpy(chunk, &flags, sizeof flags);
    std::memcpy(chunk + kFlagsFieldSize, &keyLength, sizeof keyLength);
    raw.send(chunk, sizeof chunk, 0);
  };
  struct Case {
    const char* what;
    std::uint32_t flags;
    std::uint64_t keyLength;
  };
  for (const Case& refused : {Case{"key longer than a chunk", ChunkFirst | ChunkLast, 5000},
                              Case{"later chunk of no message", ChunkPayload | ChunkLast, 0}}) {
    SCOPED_TRACE(refused.what);
    sendRaw(refused.flags, refused.keyLength);
    std::string key, value;
    nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
    EXPECT_FALSE(local.receive(message, 0));
    EXPECT_EQ(local.lastWaitEnd(), nkWaitEnd::Dropped);
  }
  // A refused chunk followed by a good message: the message is what arrives.
  sendRaw(ChunkFirst | ChunkLast, 5000);
  ASSERT_EQ(remote->ask("send after 10"), "1");
  const Received after = receiveFrom(local, 0);
  EXPECT_TRUE(after.ok);
  EXPECT_EQ(after.key, "after");
  EXPECT_EQ(local.lastWaitEnd(), nkWaitEnd::Completed);
}

TEST_F(nkMessagePipeConnected, PeerSeesTheFeaturesTheHostAdvertises) {
  EXPECT_EQ(remote->ask("features"), "0");
  local.advertise(kFeatureSharedFrames | kFeatureFailureReplies);
  EXPECT_EQ(remote->ask("features"), std::to_string(kFeatureSharedFrames | kFeatureFailureReplies));
}

TEST(nkMessagePipe, EndThatIsNotOpenRefusesEveryOperation) {
  const nkScopedTestName name{"nkt"};
  nkMessagePipe end(name);
  nkPipeMessage text(kHasSceneKey, kTrueValue);
  EXPECT_FALSE(end.send(text, 0));
  EXPECT_FALSE(end.sendData(kImageKey, nullptr, 0, 0));
  EXPECT_FALSE(receiveFrom(end, 0).ok);
  EXPECT_EQ(end.pendingMessages(), 0u);
  EXPECT_EQ(end.otherSide(), nkLiveness::Dead);
  EXPECT_EQ(sharedObjectsPresent(name), 0);
}

// The end says why and writes nothing: reporting is its owner's.
TEST(nkMessagePipe, NameThatCannotNameSharedMemoryFailsWithItsReasonAndWritesNothing) {
  for (const std::string& name : {std::string("nkt/inner"), std::string(300, 'n'), std::string(254, 'q')}) {
    SCOPED_TRACE(name.substr(0, 20));
    testing::internal::CaptureStderr();
    {
      nkMessagePipe end(name);
      EXPECT_FALSE(end.open());
      ASSERT_TRUE(end.openFailure().has_value());
      EXPECT_NE(std::string(end.openFailure()->what()), "");
      EXPECT_FALSE(end.isOpen());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    if (name.size() < 255) {
      EXPECT_EQ(sharedObjectsPresent(name), 0);
    }
  }
}

TEST(nkMessagePipe, EndKilledWhileWaitingForAMessageLeavesThePipeUsable) {
  const nkScopedTestName name{"nkt"};
  nkMessagePipe local(name);
  ASSERT_TRUE(local.open());
  {
    nkRemoteEnd doomed(name);
    ASSERT_EQ(doomed.ask("open"), "1");
    ASSERT_EQ(doomed.ask("receive-then-report"), "waiting");
    doomed.kill();
  }
  EXPECT_EQ(local.otherSide(), nkLiveness::Dead);
  ASSERT_TRUE(sendText(local, "after", patternValue(20)));

  nkRemoteEnd newcomer(name);
  ASSERT_EQ(newcomer.ask("open"), "1");
  EXPECT_EQ(newcomer.ask("role"), "secondary");
  EXPECT_EQ(newcomer.ask("receive 0"), "1 after 20 1");
  ASSERT_EQ(newcomer.ask("send reply 7"), "1");
  const Received reply = receiveFrom(local, 0);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.key, "reply");
}

TEST(nkMessagePipe, EndKilledWhileWaitingForRoomLeavesThePipeUsable) {
  const nkScopedTestName name{"nkt"};
  nkMessagePipe local(name);
  ASSERT_TRUE(local.open());
  {
    nkRemoteEnd doomed(name);
    ASSERT_EQ(doomed.ask("open"), "1");
    doomed.tell("send image 2000000");
    waitUntil([&] { return local.pendingMessages() == kQueueDepth; });
    doomed.kill();
  }
  // The partial message ends the wait for its missing chunks instead of hanging.
  EXPECT_FALSE(receiveFrom(local, 0).ok);
  EXPECT_EQ(local.pendingMessages(), 0u);

  nkRemoteEnd newcomer(name);
  ASSERT_EQ(newcomer.ask("open"), "1");
  ASSERT_EQ(newcomer.ask("send hello 4100"), "1");
  const Received hello = receiveFrom(local, 0);
  EXPECT_TRUE(hello.ok);
  EXPECT_EQ(hello.value, patternValue(4100));
  ASSERT_TRUE(sendText(local, "back", patternValue(1)));
  EXPECT_EQ(newcomer.ask("receive 0"), "1 back 1 1");
}

TEST(nkMessagePipe, OpenAfterEveryEndWasKilledStartsWithFreshObjects) {
  const nkScopedTestName name{"nkt"};
  {
    nkRemoteEnd a(name), b(name);
    ASSERT_EQ(a.ask("open"), "1");
    ASSERT_EQ(b.ask("open"), "1");
    ASSERT_EQ(a.ask("send unread 50000"), "1");
    ASSERT_EQ(b.ask("send unread 50000"), "1");
    a.kill();
    b.kill();
  }
  ASSERT_EQ(sharedObjectsPresent(name), 3);
  nkMessagePipe end(name);
  ASSERT_TRUE(end.open());
  EXPECT_FALSE(end.isSecondarySide());
  EXPECT_EQ(readControlBlock(name).ref, 1u);
  EXPECT_EQ(readControlBlock(name).id, 0u);
  EXPECT_EQ(end.pendingMessages(), 0u);
  bip::managed_shared_memory block(bip::open_only, name.name().c_str());
  auto* mutex = block.find<bip::interprocess_mutex>("mutex").first;
  ASSERT_TRUE(mutex->try_lock());
  mutex->unlock();
}

TEST(nkMessagePipe, OpenerKilledWhileHoldingTheMutexMakesOneOpenFailThenTheNextSucceeds) {
  const nkScopedTestName name{"nkt"};
  nkRemoteEnd first(name);
  ASSERT_EQ(first.ask("open"), "1");
  {
    nkRemoteEnd doomed(name);
    ASSERT_EQ(doomed.ask("hold-mutex"), "held");
    doomed.kill();
  }
  {
    nkMessagePipe failing(name);
    EXPECT_FALSE(failing.open());
    ASSERT_TRUE(failing.openFailure().has_value());
    EXPECT_EQ(failing.openFailure()->code(), nkPipeErrc::lockLost) << failing.openFailure()->what();
  }

  nkMessagePipe local(name);
  ASSERT_TRUE(local.open());
  EXPECT_TRUE(local.isSecondarySide());
  ASSERT_EQ(first.ask("send hello 12"), "1");
  const Received hello = receiveFrom(local, 0);
  EXPECT_TRUE(hello.ok);
  EXPECT_EQ(hello.key, "hello");
}

// A clean leave followed by a new peer is a handover: the host runs what the first
// peer asked, but the new peer reads only the answers to its own requests.
TEST(nkMessagePipeHandover, RequestsOfAPeerThatLeftAreNotAnsweredToTheNext) {
  const nkScopedTestName name{"nkt"};
  nkMessagePipe host(name, nkPipeRole::Host);
  host.attach();
  nkRemoteEnd first(name);
  ASSERT_EQ(first.ask("open"), "1");
  ASSERT_EQ(first.ask("send script 10"), "1");
  ASSERT_EQ(first.ask("send query 10"), "1");
  const Received script = receiveFrom(host, 5000);
  ASSERT_TRUE(script.ok);
  EXPECT_EQ(script.key, "script");

  // The first peer leaves while the host runs its script; the next one asks at once.
  ASSERT_EQ(first.ask("close"), "closed");
  nkRemoteEnd next(name);
  ASSERT_EQ(next.ask("open"), "1");
  ASSERT_EQ(next.ask("send own 10"), "1");

  const std::string value = patternValue(5);
  EXPECT_FALSE(host.sendData("script", value.data(), value.size(), 1000)) << "the script's outcome";
  EXPECT_EQ(host.lastWaitEnd(), nkWaitEnd::OtherSideGone);
  const Received left = receiveFrom(host, 5000);
  ASSERT_TRUE(left.ok);
  EXPECT_EQ(left.key, "query");
  EXPECT_FALSE(host.sendData("query", value.data(), value.size(), 1000)) << "the first peer's query";
  const Received own = receiveFrom(host, 5000);
  ASSERT_TRUE(own.ok);
  EXPECT_EQ(own.key, "own");
  EXPECT_TRUE(host.sendData("own", value.data(), value.size(), 1000));
  EXPECT_EQ(next.ask("receive 5000"), "1 own 5 1");
  EXPECT_EQ(next.ask("pending"), "0");
}

// A reply flowing to a peer that leaves, with the next peer reading at once: the
// host abandons the rest, and the next peer reads only its own answer.
TEST(nkMessagePipeHandover, ReplyInProgressIsAbandonedWhenItsPeerLeaves) {
  const nkScopedTestName name{"nkt"};
  nkMessagePipe host(name, nkPipeRole::Host);
  host.attach();
  nkRemoteEnd first(name, nkPipeRole::Peer);
  ASSERT_EQ(first.ask("open"), "1");
  ASSERT_EQ(first.ask("send frame 1"), "1");
  ASSERT_TRUE(receiveFrom(host, 5000).ok);

  // Four times what the queue holds, so that the host still sends when its peer goes.
  const std::string frame = patternValue(4 * kQueueDepth * kQueueMessageSize);
  std::atomic<bool> sent{true};
  std::thread replying([&] { sent = host.sendData("frame", frame.data(), frame.size(), 0); });
  bip::message_queue replies(bip::open_only, nkPipeObjectsOf(name).secondQueue.c_str());
  waitUntil([&] { return replies.get_num_msg() == kQueueDepth; });
  ASSERT_EQ(first.ask("close"), "closed");
  nkRemoteEnd next(name, nkPipeRole::Peer);
  ASSERT_EQ(next.ask("open"), "1");
  replying.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(host.lastWaitEnd(), nkWaitEnd::OtherSideGone);

  ASSERT_EQ(next.ask("send query 3"), "1");
  const Received query = receiveFrom(host, 5000);
  ASSERT_TRUE(query.ok);
  const std::string value = patternValue(7);
  EXPECT_TRUE(host.sendData("query", value.data(), value.size(), 1000));
  EXPECT_EQ(next.ask("receive 5000"), "1 query 7 1");
  EXPECT_EQ(next.ask("pending"), "0");
}

// A host that reopens its own end (the same process) is not a host that left: the
// requests its attached peer queued in between are still its to answer.
TEST(nkMessagePipeHandover, HostsOwnReopenKeepsTheAttachedPeersRequests) {
  const nkScopedTestName name{"nkt"};
  auto host = std::make_unique<nkMessagePipe>(name, nkPipeRole::Host);
  host->attach();
  nkRemoteEnd peer(name);
  ASSERT_EQ(peer.ask("open"), "1");
  host.reset();
  ASSERT_EQ(peer.ask("send query 10"), "1");
  host = std::make_unique<nkMessagePipe>(name, nkPipeRole::Host);
  host->attach();
  const Received query = receiveFrom(*host, 5000);
  ASSERT_TRUE(query.ok);
  EXPECT_EQ(query.key, "query");
  const std::string value = patternValue(4);
  EXPECT_TRUE(host->sendData("query", value.data(), value.size(), 1000));
  EXPECT_EQ(peer.ask("receive 5000"), "1 query 4 1");
}

// A process that holds the gate (an end stopped inside its open or close) or "mutex"
// makes an open fail within a bound, with the reason, instead of hanging.
TEST(nkMessagePipeLocks, HeldGateOrMutexMakesAnOpenFailWithItsReason) {
  const struct {
    const char* command;
    const char* reason;
  } cases[] = {{"hold-slot 0", "gate"}, {"hold-mutex", "\"mutex\""}};
  for (const auto& held : cases) {
    SCOPED_TRACE(held.command);
    const nkScopedTestName name{"nkt"};
    nkMessagePipe host(name, nkPipeRole::Host);
    host.attach();
    nkRemoteEnd holder(name);
    ASSERT_EQ(holder.ask(held.command), "held");
    EXPECT_EQ(host.pendingMessages(), 0u) << "the host's look waits on nothing";
    nkMessagePipe peer(name, nkPipeRole::Peer);
    try {
      peer.attach();
      ADD_FAILURE() << "the open succeeded";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), nkPipeErrc::lockHeld);
      EXPECT_EQ(error.code(), std::errc::timed_out) << "in errno's terms";
      EXPECT_NE(std::string(error.what()).find(held.reason), std::string::npos) << error.what();
    }
    EXPECT_FALSE(peer.isOpen());
    holder.kill();
  }
}

// A raised stop flag ends an open's wait for the gate at once.
TEST(nkMessagePipeLocks, StopFlagEndsAnOpensWaitForTheGate) {
  const nkScopedTestName name{"nkt"};
  nkMessagePipe host(name, nkPipeRole::Host);
  host.attach();
  nkRemoteEnd holder(name);
  ASSERT_EQ(holder.ask("hold-slot 0"), "held");
  const std::atomic<bool> stop{true};
  nkMessagePipe peer(name, nkPipeRole::Peer);
  peer.setStopFlag(&stop);
  EXPECT_THROW(peer.attach(), std::system_error);
  holder.kill();
}

// A lock on the host's slot that no host end of ours in the table backs is no host:
// the next host opens, and a peer of ours is told that no host is there.
TEST(nkMessagePipeLocks, HostLockOutsideAnyEndIsNoHost) {
  const nkScopedTestName name{"nkt"};
  auto host = std::make_unique<nkMessagePipe>(name, nkPipeRole::Host);
  host->attach();
  nkRemoteEnd peer(name);
  ASSERT_EQ(peer.ask("open"), "1");
  host.reset();
  nkRemoteEnd stray(name);
  ASSERT_EQ(stray.ask("hold-slot 1"), "held");
  EXPECT_FALSE(nkInspectPipe(name).hostEnd);
  nkMessagePipe next(name, nkPipeRole::Host);
  EXPECT_NO_THROW(next.attach());
  EXPECT_TRUE(nkInspectPipe(name).hostEnd) << "a host end of ours in the table";
}

// A host that had to join as the secondary side (another end opened first) becomes
// the primary side once that end has left, so that the next peer joins and is answered.
TEST(nkMessagePipeHandover, HostOnTheSecondarySideTakesThePrimaryOnceAloneAndAnswersTheNextPeer) {
  const nkScopedTestName name{"nkt"};
  nkRemoteEnd first(name);
  ASSERT_EQ(first.ask("open"), "1");
  nkMessagePipe host(name, nkPipeRole::Host);
  host.attach();
  ASSERT_TRUE(host.isSecondarySide());
  ASSERT_EQ(first.ask("send leftover 3"), "1");
  ASSERT_EQ(first.ask("close"), "closed");
  EXPECT_EQ(host.pendingMessages(), 0u) << "what the end that left had sent";
  EXPECT_FALSE(host.isSecondarySide());
  EXPECT_EQ(readControlBlock(name).id, 0u);

  nkRemoteEnd next(name, nkPipeRole::Peer);
  ASSERT_EQ(next.ask("open"), "1");
  EXPECT_EQ(next.ask("role"), "secondary");
  ASSERT_EQ(next.ask("send query 3"), "1");
  const Received query = receiveFrom(host, 5000);
  ASSERT_TRUE(query.ok);
  EXPECT_EQ(query.key, "query");
  const std::string value = patternValue(6);
  EXPECT_TRUE(host.sendData("query", value.data(), value.size(), 1000));
  EXPECT_EQ(next.ask("receive 5000"), "1 query 6 1");
}
