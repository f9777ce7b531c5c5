// What a peer can do to the host: die at any moment, send garbage, announce more
// than memory holds. The host must go on answering the next peer.
#include <signal.h>

#include <gtest/gtest.h>

#include "nkPipeObjects.h"

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "nkFaultFixture.h"
#include "nkHostStandIn.h"
#include "nkMessagePipe.h"
#include "nkPipeProtocol.h"
#include "nkTestWire.h"
#include "nkWaitUntil.h"

using nkpipe::nkPeerError;

namespace bip = boost::interprocess;
using namespace std::chrono_literals;

namespace {

using UpdateKind = nkMessagePipeInterface::UpdateOutcome::Kind;


using Clock = std::chrono::steady_clock;

// Kills a peer from a second thread once the host's pipe is in the state that
// `reached` tells of, so that the test's own thread can poll the host meanwhile.
class nkKillerThread {
 public:
  nkKillerThread(nkRemoteEnd& victim, std::function<bool()> reached)
      : worker([this, &victim, reached] {
          reachedInTime = nkWaitUntil(reached);
          // Marked before the signal: the host sees the peer die as its locks drop,
          // which can be long before this thread comes back from reaping it.
          killedAt = Clock::now();
          killed = true;
          victim.kill(SIGKILL);
        }) {}
  ~nkKillerThread() { join(); }
  nkKillerThread(const nkKillerThread&) = delete;
  nkKillerThread& operator=(const nkKillerThread&) = delete;

  void join() {
    if (worker.joinable()) worker.join();
  }

  std::atomic<bool> killed{false};
  bool reachedInTime = false;
  Clock::time_point killedAt;

 private:
  std::thread worker;
};

std::function<bool()> queueHolds(const std::string& queueName, std::uint64_t count) {
  auto queue = std::make_shared<bip::message_queue>(bip::open_only, queueName.c_str());
  return [queue, count] { return queue->get_num_msg() == count; };
}

std::function<bool()> queueHoldsAny(const std::string& queueName) {
  auto queue = std::make_shared<bip::message_queue>(bip::open_only, queueName.c_str());
  return [queue] { return queue->get_num_msg() != 0; };
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class nkPeerFaults : public nkPeerFaultTest {
 protected:
  // Polls as a host's loop does while `killer` kills the peer: what the host had in
  // progress for it must be given up because of the kill, and soon after it, while
  // no update waits for the peer. Prints how soon.
  void expectGivenUpSoonAfterTheKill(nkKillerThread& killer, const char* neverReached) {
    nkReportCapture reports(*host);
    bool givenUpWhileItLived = false;
    pumpUntil([&] {
      if (!reports.holds("abandoned: the peer is gone")) return false;
      givenUpWhileItLived = !killer.killed;
      return true;
    });
    const double afterTheKill = killer.killed ? millisecondsSince(killer.killedAt) : 0;
    killer.join();
    ASSERT_TRUE(killer.reachedInTime) << neverReached;
    EXPECT_FALSE(givenUpWhileItLived) << "given up while the peer lived: " << reports.text();
    EXPECT_LT(longestUpdate, host->updateBound() + 1s);
    std::cout << "given up " << afterTheKill << " ms after the kill\n";
  }
};

TEST_F(nkPeerFaults, PeerKilledAtRestLeavesTheHostAnsweringTheNextPeer) {
  openHost();
  auto doomed = startPeer();
  ASSERT_EQ(doomed->attach(30000ms), nkClientResult::answered(""));
  EXPECT_EQ(pumped(doomed->startHasScene()), nkClientResult::answered(kFalseValue));
  doomed->kill(SIGKILL);
  host->update();
  expectNewPeerIsAnswered();
}

// The faults of a peer that matter on either pipe it may meet the host on.
class nkPeerFaultsOnEitherPipe : public nkPeerFaults, public ::testing::WithParamInterface<nkPeerPipe> {
 protected:
  // What the host had queued for the dead peer is gone: drained from the plain pipe's
  // queue, so that a next peer reads only answers to its own requests, or with the
  // channel, which ends with its peer.
  void expectRepliesCleared(const std::string& pipe) {
    if (GetParam() == nkPeerPipe::Plain) {
      EXPECT_EQ(waitingChunks(nkPipeObjectsOf(pipe).secondQueue), 0u);
      return;
    }
    pumpUntil([&] { return sharedObjectCount(pipe) == 0; });
  }
};

TEST_P(nkPeerFaultsOnEitherPipe, PeerKilledWhileTheHostSendsA4KFrameIsGivenUpAndTheNextPeerIsAnswered) {
  setFrameSize(3840, 2160);
  openHost(GetParam());
  auto doomed = startPeer();
  const std::string pipe = openRawEnd(*doomed, GetParam());
  // The request goes out, and the peer takes none of the 8116 chunks of the answer.
  doomed->send("renderImage", "");
  nkKillerThread killer(*doomed, queueHolds(nkPipeObjectsOf(pipe).secondQueue, kQueueDepth));
  ASSERT_NO_FATAL_FAILURE(expectGivenUpSoonAfterTheKill(killer, "the host never filled its send queue"));
  // A next peer, ours or one written from the wire format alone, reads only answers to
  // its own requests.
  expectRepliesCleared(pipe);
  host->update();
  expectNewPeerIsAnswered();
}

// A new peer client must not take the replies a dead peer left in its queue for its
// own: the old "imageInfo" would make it refuse the frame of the new size.
TEST_F(nkPeerFaults, PeerKilledMidFrameLeavesNoStaleSizeForTheNextPeersFrame) {
  setFrameSize(3840, 2160);
  openHost();
  auto doomed = startPeer();
  ASSERT_EQ(doomed->open(), nkEndSide::Secondary);
  doomed->send("renderImage", "");
  {
    nkKillerThread killer(*doomed, queueHolds(nkPipeObjectsOf(name).secondQueue, kQueueDepth));
    ASSERT_NO_FATAL_FAILURE(expectGivenUpSoonAfterTheKill(killer, "the host never filled its send queue"));
  }
  // The widget changed size meanwhile: the next peer must get the frame of now, also
  // when a frame is the first thing it asks for.
  setFrameSize(1920, 1080);
  auto next = startPeer();
  ASSERT_EQ(next->attach(30000ms), nkClientResult::answered(""));
  EXPECT_EQ(pumped(next->startFrame()), nkClientResult::answered(expectedFrameReport()));
  EXPECT_EQ(next->finish(), 0);
  expectNewPeerIsAnswered();
}

TEST_P(nkPeerFaultsOnEitherPipe, PeerKilledWhileTheHostWaitsForTheRestOfALongScriptIsGivenUpAndRunsNothing) {
  openHost(GetParam());
  auto doomed = startPeer();
  const std::string requests = nkPipeObjectsOf(openRawEnd(*doomed, GetParam())).firstQueue;
  doomed->sendFirstChunk(kPythonKey, nkTestWire::pattern(20000));
  ASSERT_EQ(waitingChunks(requests), 1u);
  // Once update has taken the first chunk the host waits for the other four.
  nkKillerThread killer(*doomed, queueHolds(requests, 0));
  ASSERT_NO_FATAL_FAILURE(expectGivenUpSoonAfterTheKill(killer, "the host never took the first chunk"));
  EXPECT_TRUE(scripts.empty());
  host->update();
  expectNewPeerIsAnswered();
}

// A peer that comes while the host holds half a message of a peer that died: its first
// request, queued before the host looks at its peer again, starts a message of its
// own and is answered, instead of being taken for the rest of the dead peer's (whose
// sender has left, so that nothing would be answered).
TEST_F(nkPeerFaults, RequestOfANewPeerQueuedBehindADeadPeersHalfMessageIsAnswered) {
  openHost();
  const std::string requests = nkPipeObjectsOf(name).firstQueue;
  auto doomed = startPeer();
  ASSERT_EQ(doomed->open(), nkEndSide::Secondary);
  doomed->sendFirstChunk(kPythonKey, nkTestWire::pattern(20000));
  pumpUntil([&] { return waitingChunks(requests) == 0; });
  nkReportCapture reports(*host);
  doomed->kill();
  auto next = startPeer();
  ASSERT_EQ(next->attach(30s), nkClientResult::answered(""));
  auto answer = next->startHasScene();
  ASSERT_TRUE(nkWaitUntil([&] { return waitingChunks(requests) != 0; })) << "the new peer's request never came";
  EXPECT_EQ(pumped(std::move(answer)), nkClientResult::answered(kFalseValue));
  EXPECT_TRUE(reports.holds("abandoned: the peer is gone")) << reports.text();
  EXPECT_TRUE(scripts.empty());
}

TEST_F(nkPeerFaults, PeerKilledHoldingTheControlBlockMutexMakesTheHostRenewItsPipe) {
  openHost();
  {
    auto doomed = startPeer();
    ASSERT_EQ(doomed->open(), nkEndSide::Secondary);
    doomed->holdMutex();
    doomed->kill(SIGKILL);
  }
  // No end can count on that control block again: the host's next look says that the
  // pipe is lost, and opened again (as nkhost does) the host makes it anew, so that the
  // next peer is answered, and still offered the extensions.
  host->update();
  EXPECT_EQ(host->lastUpdate().kind, UpdateKind::PipeLost);
  EXPECT_NE(host->lastUpdate().reason.find("a process died holding its \"mutex\""), std::string::npos)
      << host->lastUpdate().reason;
  openHost();
  EXPECT_TRUE(readControlBlock(name).mutexFree);
  {
    nkMessagePipe next(name, nkPipeRole::Peer);
    next.attach();
    EXPECT_NE(next.advertisedFeatures(), 0u);
  }
  expectNewPeerIsAnswered();
  host->close();
  EXPECT_EQ(sharedObjectCount(name), 0);
  openHost();
  expectNewPeerIsAnswered();
}

struct QueueLockCase {
  const char* queue;
  bool requestFirst;  // a request queued before, whose answer would go to the dead peer
};

// The queues' own locks notice a dead owner: every later update says the pipe is
// lost, until the host opens its pipe again as nkhost does; an idle host finds out at
// its next look.
TEST_F(nkPeerFaults, PeerKilledInsideAQueuesOwnLockMakesUpdateReportThePipeLostUntilTheHostReopens) {
  const QueueLockCase cases[] = {{"first", false}, {"second", true}, {"second", false}};
  const auto raisesAtALook = [&] {
    return nkWaitUntil([&] {
      host->update();
      const auto outcome = host->lastUpdate();
      return outcome.kind == UpdateKind::PipeLost &&
             outcome.reason.find("a process died holding") != std::string::npos;
    });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("queue ") + c.queue + (c.requestFirst ? ", a request queued" : ""));
    openHost();
    {
      auto doomed = startPeer();
      ASSERT_EQ(doomed->open(), nkEndSide::Secondary);
      if (c.requestFirst) doomed->send(kHasSceneKey, "");
      doomed->holdQueueLock(std::string(c.queue) == "first");
      doomed->kill(SIGKILL);
    }
    EXPECT_TRUE(raisesAtALook());
    // Idle polls count without the lock; the next look raises again.
    EXPECT_TRUE(raisesAtALook());
    if (std::string(c.queue) == "second") {
      // A peer of ours cannot attach to such a queue: it is told why, and its try
      // leaves no count behind (its sweep takes the dead peer's away): only the host counts.
      const nkClientResult refused = startPeer()->attach(1000ms);
      EXPECT_EQ(refused.kind, nkPeerError::Kind::NoHost) << refused;
      EXPECT_NE(refused.what.find("a process died holding its lock"), std::string::npos) << refused;
      EXPECT_EQ(readControlBlock(name).ref, 1u);
    }
    host->close();
    EXPECT_EQ(sharedObjectCount(name), 0);
    openHost();
    expectNewPeerIsAnswered();
    host->close();
  }
}

// A peer's open empties the queue of replies; a live process that holds that queue's
// lock (one stopped inside a queue operation) makes the open fail, not hang.
TEST_F(nkPeerFaults, PeerOpenBesideAHeldQueueLockFailsAndSucceedsOnceItIsFree) {
  openHost();
  auto holder = startPeer();
  holder->holdQueueLock(false);
  auto peer = startPeer();
  // The open waits its patience, or the peer's timeout when that is shorter.
  const nkClientResult refused = peer->attach(30000ms);
  EXPECT_FALSE(refused.ok) << refused;
  EXPECT_NE(refused.what.find("holds the lock of queue " + nkPipeObjectsOf(name).secondQueue), std::string::npos)
      << refused;
  EXPECT_NE(refused.what.find("(waited up to " + std::to_string(nkMessagePipe::kDefaultOpenPatience.milliseconds().count()) + " ms)"),
            std::string::npos)
      << refused;
  const nkClientResult shorter = peer->attach(150ms);
  EXPECT_NE(shorter.what.find("(waited up to 150 ms)"), std::string::npos) << shorter;
  holder->releaseQueueLock();
  ASSERT_EQ(peer->attach(30000ms), nkClientResult::answered(""));
  EXPECT_EQ(pumped(peer->startHasScene()), nkClientResult::answered(kFalseValue));
}

// A request that cannot be queued names what the caller asked for, not the marker
// that a fresh client sends ahead of it; once the lock is let go the peer goes on.
TEST_F(nkPeerFaults, RequestWhoseQueueLockIsHeldTimesOutNamingTheRequest) {
  openHost();
  auto holder = startPeer();
  holder->holdQueueLock(true);
  auto peer = startPeer();
  ASSERT_EQ(peer->attach(300ms), nkClientResult::answered(""));
  const struct {
    std::function<nkClientResult(nkRemoteEnd&)> ask;
    const char* request;
  } cases[] = {{[](nkRemoteEnd& end) { return end.hasScene(); }, kHasSceneKey},
               {[](nkRemoteEnd& end) { return end.frame(); }, kRenderImageKey}};
  for (const auto& c : cases) {
    const nkClientResult answer = c.ask(*peer);
    EXPECT_EQ(answer.kind, nkPeerError::Kind::Timeout) << answer;
    EXPECT_NE(answer.what.find("did not take \"" + std::string(c.request) + "\" within 300 ms"), std::string::npos)
        << answer;
  }
  holder->releaseQueueLock();
  EXPECT_EQ(pumped(peer->startHasScene()), nkClientResult::answered(kFalseValue));
}

// An end that removes a queue and makes it anew at its name (an open that clears what
// it finds) leaves the host serving a queue nobody else can reach: the host finds out
// at a look, and opened again it answers the next peer.
TEST_F(nkPeerFaults, QueueMadeAnewAtItsNameMakesUpdateReportThePipeLostAndTheHostOpenedAgainAnswers) {
  for (const bool first : {true, false}) {
    const nkPipeObjectNames objects = nkPipeObjectsOf(name);
    const std::string queue = first ? objects.firstQueue : objects.secondQueue;
    SCOPED_TRACE(queue);
    openHost();
    bip::message_queue::remove(queue.c_str());
    bip::message_queue fresh(bip::create_only, queue.c_str(), kQueueDepth, kQueueMessageSize);
    std::string reason;
    EXPECT_TRUE(nkWaitUntil([&] {
      host->update();
      reason = host->lastUpdate().reason;
      return host->lastUpdate().kind == UpdateKind::PipeLost;
    }));
    EXPECT_NE(reason.find(queue + " is no longer the one this end uses"), std::string::npos) << reason;
    host->close();
    openHost();
    expectNewPeerIsAnswered();
    host->close();
  }
}

TEST_P(nkPeerFaultsOnEitherPipe, GarbageMessagesAreDroppedAndTheNextQueryIsAnswered) {
  openHost(GetParam());
  auto peer = startPeer();
  const std::string requests = nkPipeObjectsOf(openRawEnd(*peer, GetParam())).firstQueue;
  nkHostStandIn::setSceneLoaded(true);
  // Told at once, so that the garbage and the query come while the host polls.
  auto garbage = peer->startGarbage(3000, 7);
  auto query = peer->startSend(kHasSceneKey, "");
  auto reply = peer->startReceive(30s);
  pumped(std::move(garbage));
  pumped(std::move(query));
  EXPECT_EQ(pumped(std::move(reply)), (nkEndMessage{kHasSceneKey, kTrueValue}));
  EXPECT_TRUE(scripts.empty());
  EXPECT_EQ(waitingChunks(requests), 0u);
  // Nothing else came back.
  EXPECT_EQ(peer->receive(50ms), std::nullopt);
  EXPECT_EQ(peer->finish(), 0);
  expectNewPeerIsAnswered();
}

INSTANTIATE_TEST_SUITE_P(Pipes, nkPeerFaultsOnEitherPipe, ::testing::Values(nkPeerPipe::Plain, nkPeerPipe::Channel),
                         [](const ::testing::TestParamInfo<nkPeerPipe>& info) { return nameOf(info.param); });

// More than the kernel grants one process in one piece: the total of memory and swap.
std::uint64_t moreThanMemoryHolds() {
  std::ifstream meminfo("/proc/meminfo");
  std::string field;
  std::uint64_t kilobytes = 0;
  std::uint64_t total = 0;
  std::string unit;
  while (meminfo >> field >> kilobytes >> unit) {
    if (field == "MemTotal:" || field == "SwapTotal:") total += kilobytes * 1024;
  }
  return total + (std::uint64_t{1} << 30);
}

struct HugeAnnouncementCase {
  const char* label;
  std::uint64_t size;
  std::uint64_t committedAtMost;  // bytes the host may take for it before payload arrives
};

// A first chunk of 36 bytes announces the payload; nothing of it follows, then a
// valid query. The host must neither fail nor commit memory for what never came.
TEST_F(nkPeerFaults, HugeAnnouncedPayloadIsDroppedWithoutCommittingMemoryAndTheNextQueryIsAnswered) {
  openHost();
  auto peer = startPeer();
  ASSERT_EQ(peer->open(), nkEndSide::Secondary);
  constexpr std::uint64_t kSlack = 16u << 20;
  const HugeAnnouncementCase cases[] = {
      {"2^62 bytes", std::uint64_t{1} << 62, 0},
      {"2^64 - 1 bytes", std::numeric_limits<std::uint64_t>::max(), 0},
      {"just over memory and swap", moreThanMemoryHolds(), kValueSizedAtOnce},
      {"1 GiB", std::uint64_t{1} << 30, kValueSizedAtOnce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " (" + std::to_string(c.size) + ")");
    const std::uint64_t peakBefore = statusKilobytes("VmHWM");
    auto announcement = peer->startAnnounce(kPythonKey, c.size);
    auto query = peer->startSend(kIsRunningKey, "");
    auto reply = peer->startReceive(30s);
    pumped(std::move(announcement));
    pumped(std::move(query));
    EXPECT_EQ(pumped(std::move(reply)), (nkEndMessage{kIsRunningKey, kFalseValue}));
    EXPECT_TRUE(scripts.empty());
    const std::uint64_t grown = (statusKilobytes("VmHWM") - peakBefore) * 1024;
    std::cout << c.label << ": the host's peak memory grew by " << grown / (1u << 20) << " MiB\n";
    EXPECT_LE(grown, c.committedAtMost + kSlack);
  }
  EXPECT_EQ(peer->finish(), 0);
  expectNewPeerIsAnswered();
}

struct KillOutcomes {
  int returned = 0;
  int raised = 0;
  int interrupted = 0;  // kills that came before the peer had the whole frame
};

// The kill may land while the peer is inside a queue's own lock. That lock notices
// its dead owner and the host's next use of the queue raises; the host then does what
// nkhost does, closes and opens its pipe again.
TEST_F(nkPeerFaults, PeerKilledAtRandomMomentsOfAFrameNeverStopsTheHost) {
  setFrameSize(1920, 1080);
  openHost();
  std::mt19937 random(20240611);
  KillOutcomes outcomes;
  constexpr int kRounds = 32;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto doomed = startPeer();
    ASSERT_EQ(doomed->attach(30000ms), nkClientResult::answered(""));
    auto frame = doomed->startFrame();
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 10000)(random));
    std::atomic<bool> killed{false};
    bool answering = false;
    nkChildEnd killedEnd;
    std::thread killer([&doomed, &frame, &killed, &answering, &killedEnd, delay,
                        streaming = queueHoldsAny(nkPipeObjectsOf(name).secondQueue)] {
      // A frame can be whole before this thread first looks; the kill then comes after it.
      answering = nkWaitUntil([&] { return streaming() || frame.ready(); });
      // Within the stream the moment is the point of this test, so it is drawn at
      // random, not awaited.
      std::this_thread::sleep_for(delay);
      killedEnd = doomed->kill(SIGKILL);
      killed = true;
    });
    // The update that the kill ended may have noticed the peer's death before looking
    // at the peer; only the look that forgets it (its "id" cleared) drains its queue,
    // and a dead holder of that queue's lock makes the drain raise. Until then the
    // next peer could come upon the dead peer's lock, which only the host may renew.
    const auto hostForgotThePeer = [this] {
      return readControlBlock(name).id == 0 && waitingChunks(nkPipeObjectsOf(name).firstQueue) == 0;
    };
    bool raised = false;
    while (!raised && (!killed || !hostForgotThePeer())) {
      host->update();
      const auto outcome = host->lastUpdate();
      raised = outcome.kind == UpdateKind::PipeLost;
      // Only a queue lock whose holder died may lose the pipe.
      if (raised) {
        EXPECT_NE(outcome.reason.find("a process died holding"), std::string::npos) << outcome.reason;
      }
    }
    killer.join();
    EXPECT_TRUE(answering) << "the host never answered the frame request";
    // The peer lived until the kill, through whatever part of the frame it had.
    EXPECT_TRUE(killedEnd.killedBy(SIGKILL)) << killedEnd.text();
    try {
      frame.get();
    } catch (const std::runtime_error&) {
      ++outcomes.interrupted;
    }
    if (raised) {
      ++outcomes.raised;
      host->close();
      ASSERT_TRUE(host->open(name, true));
    } else {
      ++outcomes.returned;
    }
    auto next = startPeer();
    ASSERT_EQ(next->attach(30000ms), nkClientResult::answered(""));
    EXPECT_EQ(pumped(next->startFrame()), nkClientResult::answered(expectedFrameReport()));
    EXPECT_EQ(next->finish(), 0);
  }
  std::cout << kRounds << " kills, " << outcomes.interrupted << " of them before the peer had its frame: update went on "
            << outcomes.returned << " times, raised " << outcomes.raised << " times\n";
  RecordProperty("returned", outcomes.returned);
  RecordProperty("raised", outcomes.raised);
  RecordProperty("interrupted", outcomes.interrupted);
}

}  // namespace
