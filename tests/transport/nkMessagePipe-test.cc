#include "nkMessagePipe.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include <chrono>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "nkChildProcess.h"
#include "nkLivenessFile.h"
#include "nkPipeError.h"
#include "nkPipeExtensions.h"
#include "nkPipeObjects.h"
#include "nkRemoteEnd.h"
#include "nkPipeProtocol.h"
#include "nkPipeSweeper.h"
#include "nkTestName.h"
#include "nkTestWire.h"
#include "nkWaitUntil.h"

namespace bip = boost::interprocess;
using namespace std::chrono_literals;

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
    if (::access((std::string(kSharedMemoryDirectory) + "/" + *objectName).c_str(), F_OK) == 0) ++present;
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

}  // namespace

// This process's end opened first (the primary side), then a remote end (secondary).
class nkMessagePipeConnected : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(local.open());
    remote = std::make_unique<nkRemoteEnd>(name);
    ASSERT_TRUE(remote->open());
  }

  const nkScopedTestName name{"nkt"};
  nkMessagePipe local{name};
  std::unique_ptr<nkRemoteEnd> remote;
};

TEST(nkMessagePipe, RolesFollowTheOrderOfOpeningAndClosing) {
  const nkScopedTestName name{"nkt"};
  nkRemoteEnd a(name), b(name), c(name);

  ASSERT_TRUE(a.open());
  EXPECT_EQ(a.side(), nkEndSide::Primary);
  EXPECT_EQ(readControlBlock(name).ref, 1u);
  EXPECT_EQ(readControlBlock(name).id, 0u);

  ASSERT_TRUE(b.open());
  EXPECT_EQ(b.side(), nkEndSide::Secondary);
  EXPECT_EQ(readControlBlock(name).ref, 2u);
  EXPECT_NE(readControlBlock(name).id, 0u);

  b.close();
  EXPECT_EQ(readControlBlock(name).ref, 1u);
  EXPECT_EQ(readControlBlock(name).id, 0u);

  ASSERT_TRUE(c.open());
  EXPECT_EQ(c.side(), nkEndSide::Secondary);
  const std::uint64_t cIdentity = readControlBlock(name).id;
  EXPECT_NE(cIdentity, 0u);

  a.close();
  EXPECT_EQ(readControlBlock(name).ref, 1u);
  EXPECT_EQ(readControlBlock(name).id, cIdentity);
  EXPECT_EQ(sharedObjectsPresent(name), 3);

  ASSERT_TRUE(a.open());
  EXPECT_EQ(a.side(), nkEndSide::Primary);
  EXPECT_EQ(readControlBlock(name).ref, 2u);
  EXPECT_EQ(readControlBlock(name).id, cIdentity);
  a.send("hello", nkTestWire::pattern(10));
  EXPECT_EQ(c.receive(0ms), (nkEndMessage{"hello", nkTestWire::pattern(10)}));
  c.send("back", nkTestWire::pattern(5000));
  EXPECT_EQ(a.receive(0ms), (nkEndMessage{"back", nkTestWire::pattern(5000)}));

  a.close();
  c.close();
  EXPECT_EQ(sharedObjectsPresent(name), 0);
}

TEST(nkMessagePipe, ThirdOpenerIsAFurtherPrimarySide) {
  const nkScopedTestName name{"nkt"};
  nkRemoteEnd a(name), b(name), c(name);
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  ASSERT_TRUE(c.open());
  EXPECT_EQ(c.side(), nkEndSide::Primary);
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
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    a.send("unread", nkTestWire::pattern(100));
    a.close();
    EXPECT_EQ(sharedObjectsPresent(name), 3);
    b.close();
    EXPECT_EQ(sharedObjectsPresent(name), 0);
  }
  nkMessagePipe end(name);
  ASSERT_TRUE(end.open());
  EXPECT_FALSE(end.isSecondarySide());
  EXPECT_EQ(readControlBlock(name).ref, 1u);
  EXPECT_EQ(end.pendingMessages(), 0u);
}

TEST_F(nkMessagePipeConnected, MessagesTravelBothWaysInOrderAndUnmixed) {
  remote->send("first", nkTestWire::pattern(9000));
  remote->send("second", nkTestWire::pattern(1));
  remote->send("third", nkTestWire::pattern(0));
  for (const auto& [key, size] : {std::pair<const char*, std::size_t>{"first", 9000}, {"second", 1}, {"third", 0}}) {
    const Received received = receiveFrom(local, 0);
    ASSERT_TRUE(received.ok);
    EXPECT_EQ(received.key, key);
    EXPECT_EQ(received.value, nkTestWire::pattern(size));
  }

  ASSERT_TRUE(sendText(local, "one", nkTestWire::pattern(300000)));
  ASSERT_TRUE(sendText(local, "two", nkTestWire::pattern(3)));
  EXPECT_EQ(remote->receive(0ms), (nkEndMessage{"one", nkTestWire::pattern(300000)}));
  EXPECT_EQ(remote->receive(0ms), (nkEndMessage{"two", nkTestWire::pattern(3)}));
}

TEST_F(nkMessagePipeConnected, PendingMessagesCountsChunksAndNeverWaits) {
  EXPECT_EQ(local.pendingMessages(), 0u);
  remote->send("image", nkTestWire::pattern(10240));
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

  auto sending = remote->startSend("image", nkTestWire::pattern(1228800));  // 301 chunks
  ASSERT_TRUE(nkWaitUntil([&] { return local.pendingMessages() == kQueueDepth; }));
  for (int taken = 0; taken < 44; ++taken) raw.receive(chunk, sizeof chunk, length, priority);
  ASSERT_TRUE(nkWaitUntil([&] { return local.pendingMessages() == kQueueDepth; }));
  EXPECT_FALSE(sending.ready());  // 300 of 301 chunks have moved: the sender still waits
  raw.receive(chunk, sizeof chunk, length, priority);
  sending.get();
  EXPECT_EQ(local.pendingMessages(), kQueueDepth);
}

TEST_F(nkMessagePipeConnected, TimedSendIntoAFullQueueFailsAndQueuesNothingMore) {
  const std::string frame(2 * kQueueDepth * kChunkContentCapacity, 'x');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(local.sendData(kImageKey, frame.data(), frame.size(), 50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(remote->pending(), kQueueDepth);
}

TEST_F(nkMessagePipeConnected, OverlongKeyIsRefusedBeforeAnyChunkIsQueued) {
  EXPECT_FALSE(sendText(local, std::string(kMaxKeyLength + 1, 'k'), "v"));
  EXPECT_EQ(remote->pending(), 0u);
  EXPECT_TRUE(sendText(local, std::string(kMaxKeyLength, 'k'), ""));
  EXPECT_EQ(remote->pending(), 1u);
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

// The limit bounds a wait that sees no progress, not a message: a reader that takes a
// chunk every pause keeps the sender going through pauses that add up to twice the
// limit. A pause would have to stretch fiftyfold on a loaded machine to look like a
// stall, and no load makes the pauses add up to less.
TEST_F(nkMessagePipeConnected, SlowButSteadyReaderIsNeverCutOff) {
  constexpr auto kLimit = std::chrono::milliseconds(500);
  constexpr auto kPause = std::chrono::milliseconds(10);
  constexpr std::size_t kPacedChunks = 2 * kLimit / kPause;
  const std::string message((kQueueDepth + kPacedChunks) * kChunkContentCapacity, 's');
  local.setStallLimit(nkTimeout::of(kLimit));
  bip::message_queue raw(bip::open_only, nkPipeObjectsOf(name).secondQueue.c_str());
  bool filled = false;
  std::thread reader([&] {
    std::uint8_t chunk[kQueueMessageSize];
    bip::message_queue::size_type length;
    unsigned int priority;
    // The pauses begin once the sender waits for room.
    filled = nkWaitUntil([&] { return raw.get_num_msg() == kQueueDepth; });
    for (std::size_t taken = 0; taken < kQueueDepth + kPacedChunks; ++taken) {
      if (taken < kPacedChunks) std::this_thread::sleep_for(kPause);
      // Bounded, so that a sender that gave up leaves no reader waiting.
      const auto giveUp = boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(10);
      if (!raw.timed_receive(chunk, sizeof chunk, length, priority, giveUp)) return;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(local.sendData("image", message.data(), message.size(), 0));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(local.lastWaitEnd(), nkWaitEnd::Completed);
  reader.join();
  EXPECT_TRUE(filled) << "the sender never filled the queue";
  EXPECT_GT(took, kLimit) << "the reader was not slower than the limit";
}

TEST_F(nkMessagePipeConnected, RaisedStopFlagEndsAWaitWithoutLimit) {
  std::atomic<bool> stop{false};
  local.setStopFlag(&stop);
  std::thread stopper([&] {
    // Raised in any case, so that a failed wait cannot leave the send waiting.
    EXPECT_TRUE(nkWaitUntil([&] { return remote->pending() == kQueueDepth; }));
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
  remote->send("after", nkTestWire::pattern(10));
  const Received after = receiveFrom(local, 0);
  EXPECT_TRUE(after.ok);
  EXPECT_EQ(after.key, "after");
  EXPECT_EQ(local.lastWaitEnd(), nkWaitEnd::Completed);
}

TEST_F(nkMessagePipeConnected, PeerSeesTheFeaturesTheHostAdvertises) {
  EXPECT_EQ(remote->features(), 0u);
  local.advertise(kFeatureSharedFrames | kFeatureFailureReplies);
  EXPECT_EQ(remote->features(), kFeatureSharedFrames | kFeatureFailureReplies);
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
    ASSERT_TRUE(doomed.open());
    doomed.receiveInTheBackground();
    doomed.kill();
  }
  EXPECT_EQ(local.otherSide(), nkLiveness::Dead);
  ASSERT_TRUE(sendText(local, "after", nkTestWire::pattern(20)));

  nkRemoteEnd newcomer(name);
  ASSERT_TRUE(newcomer.open());
  EXPECT_EQ(newcomer.side(), nkEndSide::Secondary);
  EXPECT_EQ(newcomer.receive(0ms), (nkEndMessage{"after", nkTestWire::pattern(20)}));
  newcomer.send("reply", nkTestWire::pattern(7));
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
    ASSERT_TRUE(doomed.open());
    doomed.startSend("image", nkTestWire::pattern(2000000));
    ASSERT_TRUE(nkWaitUntil([&] { return local.pendingMessages() == kQueueDepth; }));
    doomed.kill();
  }
  // The partial message ends the wait for its missing chunks instead of hanging.
  EXPECT_FALSE(receiveFrom(local, 0).ok);
  EXPECT_EQ(local.pendingMessages(), 0u);

  nkRemoteEnd newcomer(name);
  ASSERT_TRUE(newcomer.open());
  newcomer.send("hello", nkTestWire::pattern(4100));
  const Received hello = receiveFrom(local, 0);
  EXPECT_TRUE(hello.ok);
  EXPECT_EQ(hello.value, nkTestWire::pattern(4100));
  ASSERT_TRUE(sendText(local, "back", nkTestWire::pattern(1)));
  EXPECT_EQ(newcomer.receive(0ms), (nkEndMessage{"back", nkTestWire::pattern(1)}));
}

TEST(nkMessagePipe, OpenAfterEveryEndWasKilledStartsWithFreshObjects) {
  const nkScopedTestName name{"nkt"};
  {
    nkRemoteEnd a(name), b(name);
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    a.send("unread", nkTestWire::pattern(50000));
    b.send("unread", nkTestWire::pattern(50000));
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
  ASSERT_TRUE(first.open());
  {
    nkRemoteEnd doomed(name);
    doomed.holdMutex();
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
  first.send("hello", nkTestWire::pattern(12));
  const Received hello = receiveFrom(local, 0);
  EXPECT_TRUE(hello.ok);
  EXPECT_EQ(hello.key, "hello");
}

// Once a holder died, the library's try leaves "mutex" lost ("not recoverable"), and a
// try of a lost mutex takes its word before it sees the mark and lets go: a taker
// killed in between leaves its thread id there with nothing to mark its death. The lock
// looks held for ever, yet it is as lost as before: the host's look says so, and an
// open makes the pipe anew instead of waiting for a holder that is gone.
TEST(nkMessagePipe, LostMutexLeftHeldByATakerKilledInItsTryIsStillLost) {
  const nkScopedTestName name{"nkt"};
  nkMessagePipe host(name, nkPipeRole::Host);
  host.attach();
  {
    nkRemoteEnd doomed(name);
    doomed.holdMutex();
    doomed.kill();
  }
  bip::managed_shared_memory block(bip::open_only, name.name().c_str());
  auto* mutex = block.find<bip::interprocess_mutex>("mutex").first;
  ASSERT_NE(mutex, nullptr);
  EXPECT_THROW(mutex->try_lock(), bip::lock_exception) << "the holder's death was not marked";
  nkChildProcess taker([mutex](nkParentLink&) {
    __atomic_store_n(&reinterpret_cast<pthread_mutex_t*>(mutex)->__data.__lock, static_cast<int>(::gettid()),
                     __ATOMIC_SEQ_CST);
    return 0;
  });
  taker.wait();

  std::optional<std::error_code> looked;
  ASSERT_TRUE(nkWaitUntil([&] {
    try {
      host.pendingMessages();
    } catch (const std::system_error& error) {
      looked = error.code();
    }
    return looked.has_value();
  })) << "the host's look never saw the lock lost";
  EXPECT_EQ(*looked, nkPipeErrc::lockLost);

  nkMessagePipe failing(name, nkPipeRole::Host);
  EXPECT_FALSE(failing.open());
  ASSERT_TRUE(failing.openFailure().has_value());
  EXPECT_EQ(failing.openFailure()->code(), nkPipeErrc::lockLost) << failing.openFailure()->what();
  nkMessagePipe renewed(name, nkPipeRole::Host);
  EXPECT_TRUE(renewed.open()) << renewed.openFailure()->what();
}

// A clean leave followed by a new peer is a handover: the host runs what the first
// peer asked, but the new peer reads only the answers to its own requests.
TEST(nkMessagePipeHandover, RequestsOfAPeerThatLeftAreNotAnsweredToTheNext) {
  const nkScopedTestName name{"nkt"};
  nkMessagePipe host(name, nkPipeRole::Host);
  host.attach();
  nkRemoteEnd first(name);
  ASSERT_TRUE(first.open());
  first.send("script", nkTestWire::pattern(10));
  first.send("query", nkTestWire::pattern(10));
  const Received script = receiveFrom(host, 5000);
  ASSERT_TRUE(script.ok);
  EXPECT_EQ(script.key, "script");

  // The first peer leaves while the host runs its script; the next one asks at once.
  first.close();
  nkRemoteEnd next(name);
  ASSERT_TRUE(next.open());
  next.send("own", nkTestWire::pattern(10));

  const std::string value = nkTestWire::pattern(5);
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
  EXPECT_EQ(next.receive(5000ms), (nkEndMessage{"own", nkTestWire::pattern(5)}));
  EXPECT_EQ(next.pending(), 0u);
}

// A reply flowing to a peer that leaves, with the next peer reading at once: the
// host abandons the rest, and the next peer reads only its own answer.
TEST(nkMessagePipeHandover, ReplyInProgressIsAbandonedWhenItsPeerLeaves) {
  const nkScopedTestName name{"nkt"};
  nkMessagePipe host(name, nkPipeRole::Host);
  host.attach();
  nkRemoteEnd first(name, nkPipeRole::Peer);
  ASSERT_TRUE(first.open());
  first.send("frame", nkTestWire::pattern(1));
  ASSERT_TRUE(receiveFrom(host, 5000).ok);

  // Four times what the queue holds, so that the host still sends when its peer goes.
  const std::string frame = nkTestWire::pattern(4 * kQueueDepth * kQueueMessageSize);
  std::atomic<bool> sent{true};
  std::thread replying([&] { sent = host.sendData("frame", frame.data(), frame.size(), 0); });
  bip::message_queue replies(bip::open_only, nkPipeObjectsOf(name).secondQueue.c_str());
  ASSERT_TRUE(nkWaitUntil([&] { return replies.get_num_msg() == kQueueDepth; }));
  first.close();
  nkRemoteEnd next(name, nkPipeRole::Peer);
  ASSERT_TRUE(next.open());
  replying.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(host.lastWaitEnd(), nkWaitEnd::OtherSideGone);

  next.send("query", nkTestWire::pattern(3));
  const Received query = receiveFrom(host, 5000);
  ASSERT_TRUE(query.ok);
  const std::string value = nkTestWire::pattern(7);
  EXPECT_TRUE(host.sendData("query", value.data(), value.size(), 1000));
  EXPECT_EQ(next.receive(5000ms), (nkEndMessage{"query", nkTestWire::pattern(7)}));
  EXPECT_EQ(next.pending(), 0u);
}

// A host that reopens its own end (the same process) is not a host that left: the
// requests its attached peer queued in between are still its to answer.
TEST(nkMessagePipeHandover, HostsOwnReopenKeepsTheAttachedPeersRequests) {
  const nkScopedTestName name{"nkt"};
  auto host = std::make_unique<nkMessagePipe>(name, nkPipeRole::Host);
  host->attach();
  nkRemoteEnd peer(name);
  ASSERT_TRUE(peer.open());
  host.reset();
  peer.send("query", nkTestWire::pattern(10));
  host = std::make_unique<nkMessagePipe>(name, nkPipeRole::Host);
  host->attach();
  const Received query = receiveFrom(*host, 5000);
  ASSERT_TRUE(query.ok);
  EXPECT_EQ(query.key, "query");
  const std::string value = nkTestWire::pattern(4);
  EXPECT_TRUE(host->sendData("query", value.data(), value.size(), 1000));
  EXPECT_EQ(peer.receive(5000ms), (nkEndMessage{"query", nkTestWire::pattern(4)}));
}

// A process that holds the gate (an end stopped inside its open or close) or "mutex"
// makes an open fail within a bound, with the reason, instead of hanging.
TEST(nkMessagePipeLocks, HeldGateOrMutexMakesAnOpenFailWithItsReason) {
  const struct {
    const char* what;
    std::function<void(nkRemoteEnd&)> hold;
    const char* reason;
  } cases[] = {{"the gate", [](nkRemoteEnd& end) { end.holdSlot(nkLivenessSlot::Gate); }, "gate"},
               {"the mutex", [](nkRemoteEnd& end) { end.holdMutex(); }, "\"mutex\""}};
  for (const auto& held : cases) {
    SCOPED_TRACE(held.what);
    const nkScopedTestName name{"nkt"};
    nkMessagePipe host(name, nkPipeRole::Host);
    host.attach();
    nkRemoteEnd holder(name);
    held.hold(holder);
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
  holder.holdSlot(nkLivenessSlot::Gate);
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
  ASSERT_TRUE(peer.open());
  host.reset();
  nkRemoteEnd stray(name);
  stray.holdSlot(nkLivenessSlot::Host);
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
  ASSERT_TRUE(first.open());
  nkMessagePipe host(name, nkPipeRole::Host);
  host.attach();
  ASSERT_TRUE(host.isSecondarySide());
  first.send("leftover", nkTestWire::pattern(3));
  first.close();
  EXPECT_EQ(host.pendingMessages(), 0u) << "what the end that left had sent";
  EXPECT_FALSE(host.isSecondarySide());
  EXPECT_EQ(readControlBlock(name).id, 0u);

  nkRemoteEnd next(name, nkPipeRole::Peer);
  ASSERT_TRUE(next.open());
  EXPECT_EQ(next.side(), nkEndSide::Secondary);
  next.send("query", nkTestWire::pattern(3));
  const Received query = receiveFrom(host, 5000);
  ASSERT_TRUE(query.ok);
  EXPECT_EQ(query.key, "query");
  const std::string value = nkTestWire::pattern(6);
  EXPECT_TRUE(host.sendData("query", value.data(), value.size(), 1000));
  EXPECT_EQ(next.receive(5000ms), (nkEndMessage{"query", nkTestWire::pattern(6)}));
}
