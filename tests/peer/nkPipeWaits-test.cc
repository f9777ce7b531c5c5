// How the ends wait for each other: asleep on the other side's doorbell when it is
// an end of ours, in short bounded steps when it knows only the wire, and never in a
// way that keeps a wire-only end blocked in the library's own calls waiting.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/interprocess/managed_shared_memory.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "nkChildProcess.h"
#include "nkProcessState.h"
#include "nkMessagePipe.h"
#include "nkPipeMove.h"
#include "nkPipeEndsTable.h"
#include "nkPipeObjects.h"
#include "nkRemoteEnd.h"
#include "nkTestName.h"
#include "nkWireOnlyEnd.h"
#include "nkWaitUntil.h"

namespace bip = boost::interprocess;

namespace {

using namespace std::chrono_literals;

// The doorbells of a pipe, looked at from a mapping of its control block of the
// test's own.
class Bells {
 public:
  explicit Bells(const std::string& pipeName) : block(bip::open_only, pipeName.c_str()), table(nkEndsTableIn(block)) {
    if (!table) throw std::runtime_error("pipe " + pipeName + " has no table of our ends");
  }
  const nkDoorbell& of(bool secondarySide) const { return table->bells[secondarySide ? 1 : 0]; }

 private:
  bip::managed_shared_memory block;
  const nkPipeEndsTable* table;
};

// Until `pid` sleeps and, with a bell, has marked it for any move; false when that
// does not come.
bool waitUntilAsleep(pid_t pid, const nkDoorbell* bell = nullptr) {
  return nkWaitUntil([&] { return (!bell || bell->awaited.load() == 1) && nkIsAsleep(pid); });
}

// Until `pid` sleeps with the bell marked for a batch.
bool waitUntilAsleepForABatch(pid_t pid, const nkDoorbell& bell) {
  return nkWaitUntil([&] { return nkBellWant::fromWord(bell.awaited.load()).batch() && nkIsAsleep(pid); });
}

long voluntarySwitchesOfThisThread() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

bool sendText(nkMessagePipe& end, const std::string& key) {
  nkPipeMessage message(key, "");
  return end.send(message, 0);
}

// A child with a host end of ours that says "open"; told "receive", it takes the
// peer that came meanwhile (a poll) and receives one message without limit, then says
// its key, or "nothing" when none came, or "broken" when its value is not `expected`.
nkChildProcess receivingHost(const std::string& pipeName, const std::string& expected = "") {
  return nkChildProcess([pipeName, expected](nkParentLink& parent) {
    nkMessagePipe host(pipeName, nkPipeRole::Host);
    if (!host.open()) return 1;
    parent.writeLine("open");
    std::string line;
    if (!parent.readLine(line) || line != "receive") return 1;
    host.pendingMessages();
    std::string key;
    std::string value;
    nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
    if (!host.receive(message, 0))
      parent.writeLine("nothing");
    else
      parent.writeLine(value == expected ? key : "broken");
    return 0;
  });
}

// A peer of ours that sends while the host's receive sleeps wakes it through the
// host's bell: the send found the bell marked and rang it.
TEST(nkPipeWaits, AReceiveAsleepOnTheBellIsWokenByOurSend) {
  const nkScopedTestName name("nkt_waits");
  nkChildProcess host = receivingHost(name);
  ASSERT_EQ(host.answer(), "open");
  nkMessagePipe peer(name, nkPipeRole::Peer);
  ASSERT_TRUE(peer.open());
  host.tell("receive");
  const Bells bells(name);
  ASSERT_TRUE(waitUntilAsleep(host.pid(), &bells.of(false)));
  const std::uint32_t ringsBefore = bells.of(false).rings.load();
  ASSERT_TRUE(sendText(peer, "hasScene"));
  EXPECT_EQ(host.answer(), "hasScene");
  EXPECT_NE(bells.of(false).rings.load(), ringsBefore) << "the send did not ring";
}

// A receive asleep for the rest of a streaming message is rung once a batch of chunks
// is queued, or when the message's last chunk comes, not for every chunk: the peer
// sends one chunk at a time and each time waits until the host sleeps again, so a
// ring per chunk would be one per chunk here.
TEST(nkPipeWaits, AStreamingReceiveIsRungOncePerBatchNotPerChunk) {
  constexpr std::size_t kBatch = kQueueDepth / 4;
  const nkScopedTestName name("nkt_waits");
  // Over two batches and a half, and fewer chunks than the queue holds.
  const std::string payload(150 * kChunkContentCapacity, 'p');
  nkChildProcess host = receivingHost(name, payload);
  ASSERT_EQ(host.answer(), "open");
  nkMessagePipe peer(name, nkPipeRole::Peer);
  ASSERT_TRUE(peer.open());
  host.tell("receive");
  const Bells bells(name);
  const nkDoorbell& hostBell = bells.of(false);
  ASSERT_TRUE(waitUntilAsleep(host.pid(), &hostBell));
  const std::uint32_t ringsBefore = hostBell.rings.load();
  nkChunkBuffer buffer;
  nkOutgoingMessage out("script", payload, buffer);
  std::size_t sent = 0;
  for (;;) {
    // A move whose deadline has passed moves one chunk.
    const nkMoveResult moved = peer.sendSome(out, {0ms, std::chrono::steady_clock::now()});
    ASSERT_EQ(moved.chunks, 1u);
    ++sent;
    if (moved.end == nkMoveEnd::Completed) break;
    ASSERT_EQ(moved.end, nkMoveEnd::Unfinished);
    ASSERT_TRUE(waitUntilAsleepForABatch(host.pid(), hostBell));
  }
  EXPECT_EQ(host.answer(), "script");
  EXPECT_GT(sent, 2 * kBatch);
  // The first chunk, each full batch after it, and the last.
  EXPECT_LE(hostBell.rings.load() - ringsBefore, 2 + sent / kBatch);
}

// An idle host of ours sleeps until a peer of ours rings, however long its limit: a
// ring that went nowhere would leave it asleep past the test's patience.
TEST(nkPipeWaits, AnIdleHostSleepsUntilAPeerOfOursRings) {
  const nkScopedTestName name("nkt_waits");
  nkChildProcess host([pipeName = name.name()](nkParentLink& parent) {
    nkMessagePipe end(pipeName, nkPipeRole::Host);
    if (!end.open()) return 1;
    parent.writeLine("open");
    // The peer's coming ends a sleep too; the poll then takes it as the new peer.
    std::uint64_t waiting = 0;
    while ((waiting = end.pendingMessages()) == 0) end.awaitActivity(nkTimeout::forever());
    parent.writeLine(std::to_string(waiting) + " waiting");
    return 0;
  });
  ASSERT_EQ(host.answer(), "open");
  nkMessagePipe peer(name, nkPipeRole::Peer);
  ASSERT_TRUE(peer.open());
  const Bells bells(name);
  ASSERT_TRUE(waitUntilAsleep(host.pid(), &bells.of(false)));
  ASSERT_TRUE(sendText(peer, "isRunning"));
  EXPECT_EQ(host.answer(), "1 waiting");
}

// A chunk that a poll found and could not take, because another process held the
// queue's lock (as one stopped inside a queue operation does), is no news while the
// lock stays held, so an idle host does not spin on it, and news once it is free:
// nobody rings for a lock let go, and the count did not change.
TEST(nkPipeWaits, AChunkThatAPollCouldNotTakeIsNewsOnceItsLockIsFree) {
  const nkScopedTestName name("nkt_waits");
  nkMessagePipe host(name, nkPipeRole::Host);
  ASSERT_TRUE(host.open());
  nkMessagePipe peer(name, nkPipeRole::Peer);
  ASSERT_TRUE(peer.open());
  ASSERT_EQ(host.pendingMessages(), 0u) << "the poll takes the new peer";
  ASSERT_TRUE(sendText(peer, "hasScene"));
  nkRemoteEnd holder(name);
  holder.holdQueueLock(true);
  EXPECT_EQ(host.pendingMessages(), 0u);
  EXPECT_FALSE(host.awaitActivity(nkTimeout::of(20ms)));
  holder.releaseQueueLock();
  EXPECT_TRUE(host.awaitActivity(nkTimeout::forever()));
  EXPECT_EQ(host.pendingMessages(), 1u);
}

// A wire-only host blocked in the library's own receive, as one in the field waits,
// is woken by our peer's send: a send that did not signal the queue would leave it
// blocked to the end of its patience, far past the test's own.
TEST(nkPipeWaits, AWireOnlyEndBlockedInTheLibrarysReceiveIsWokenByOurSend) {
  const nkScopedTestName name("nkt_waits");
  nkChildProcess wireOnly([pipeName = name.name()](nkParentLink& parent) {
    nkWireOnlyEnd host(pipeName);
    parent.writeLine("blocking");
    std::string key;
    std::string value;
    parent.writeLine(host.receive(key, value, 3600 * 1000) ? key : "timed out");
    return 0;
  });
  ASSERT_EQ(wireOnly.answer(), "blocking");
  nkMessagePipe peer(name, nkPipeRole::Peer);
  ASSERT_TRUE(peer.open());
  ASSERT_TRUE(waitUntilAsleep(wireOnly.pid()));
  ASSERT_TRUE(sendText(peer, "hasScene"));
  EXPECT_EQ(wireOnly.answer(), "hasScene");
}

// A wait that nobody ends sleeps rather than spins: on the bell where the other side
// is an end of ours (a look at its liveness every few tens of milliseconds), in steps
// that grow to 20 ms where it knows only the wire, whose looks at the other side come
// at the end of a step rather than cut one short. Over 400 ms that is a few dozen
// sleeps at most, where yields and sub-millisecond sleeps came to thousands. A long
// wait that a caller cuts into steps (to run its interrupt check between them) goes
// on at the pace its last step reached. One wait of 1 s sleeps about 50 times (near
// 70 while looks cut steps short), ten steps of 100 ms about 55 (over 120 while each
// began at the shortest step).
TEST(nkPipeWaits, AWaitThatNobodyEndsSleepsInFewLongSleeps) {
  struct Case {
    const char* host;
    bool ours;
    int steps;
    std::uint32_t stepMs;
    long mostSleeps;
  };
  for (const Case& wait : {Case{"a host of ours", true, 1, 400, 15}, Case{"a wire-only host", false, 1, 400, 45},
                           Case{"a wire-only host, one wait", false, 1, 1000, 60},
                           Case{"a wire-only host, ten steps", false, 10, 100, 65}}) {
    SCOPED_TRACE(wait.host);
    const nkScopedTestName name("nkt_waits");
    std::unique_ptr<nkMessagePipe> ourHost;
    std::unique_ptr<nkWireOnlyEnd> wireOnlyHost;
    if (wait.ours) {
      ourHost = std::make_unique<nkMessagePipe>(name, nkPipeRole::Host);
      ASSERT_TRUE(ourHost->open());
    } else {
      wireOnlyHost = std::make_unique<nkWireOnlyEnd>(name);
    }
    nkMessagePipe peer(name, nkPipeRole::Peer);
    ASSERT_TRUE(peer.open());
    const long before = voluntarySwitchesOfThisThread();
    std::string key;
    std::string value;
    nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
    for (int step = 0; step < wait.steps; ++step) {
      EXPECT_FALSE(peer.receive(message, wait.stepMs));
      EXPECT_EQ(peer.lastWaitEnd(), nkWaitEnd::Deadline);
    }
    const long sleeps = voluntarySwitchesOfThisThread() - before;
    EXPECT_GE(sleeps, 1) << "it never slept";
    EXPECT_LE(sleeps, wait.mostSleeps);
  }
}

}  // namespace
