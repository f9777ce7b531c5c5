// A live peer that stops moving holds the host's update for the stall limit at most;
// one that moves slowly but steadily is never cut off; a refused chunk from an idle
// peer ends the receive at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "nkFaultFixture.h"
#include "nkHostStandIn.h"
#include "nkPipeProtocol.h"
#include "nkPipeObjects.h"
#include "nkTestWire.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the machine may add to a wait that ends on time; it is shared and loaded.
constexpr auto kMargin = 2s;

// How a live peer leaves the host waiting.
enum class Stall { NeverReadsA4KFrame, StopsMidFrame, SendsHalfAMessage, HoldsTheReplyQueuesLock };

class nkStalledPeer : public nkPeerFaultTest, public ::testing::WithParamInterface<Stall> {
 protected:
  // Readies the peer so that the host's next update answers it and waits on it.
  void stall(nkRemoteEnd& peer) {
    switch (GetParam()) {
      case Stall::NeverReadsA4KFrame:
        ASSERT_EQ(peer.open(), nkEndSide::Secondary);
        peer.send(kRenderImageKey, "");
        break;
      case Stall::StopsMidFrame:
        ASSERT_EQ(peer.attach(30s), nkClientResult::answered(""));
        ASSERT_EQ(pumped(peer.startHasScene()), nkClientResult::answered(kFalseValue));
        peer.startFrameThenStop();
        ASSERT_TRUE(waitUntil([&] { return waitingChunks(nkPipeObjectsOf(name).firstQueue) != 0; })) << "no frame request came";
        break;
      case Stall::SendsHalfAMessage:
        ASSERT_EQ(peer.open(), nkEndSide::Secondary);
        peer.sendFirstChunk(kPythonKey, nkTestWire::pattern(100000));
        break;
      case Stall::HoldsTheReplyQueuesLock: {
        // As an end stopped inside one of the queue's own operations, once answered.
        ASSERT_EQ(peer.open(), nkEndSide::Secondary);
        peer.send(kHasSceneKey, "");
        host->update();
        const std::optional<nkEndMessage> answer = peer.receive(30s);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->key, kHasSceneKey);
        peer.send(kHasSceneKey, "");
        peer.holdQueueLock(false);
        break;
      }
    }
  }
};

TEST_P(nkStalledPeer, HoldsUpdateForTheStallLimitAtMostAndTheHostThenAnswersANewPeer) {
  setFrameSize(3840, 2160);
  openHost();
  EXPECT_EQ(host->stallLimit(), nkMessagePipeInterface::kDefaultStallLimit);
  auto stalled = startPeer();
  ASSERT_NO_FATAL_FAILURE(stall(*stalled));

  ::testing::internal::CaptureStderr();
  const auto start = Clock::now();
  host->update();
  const auto took = Clock::now() - start;
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(took, nkMessagePipeInterface::kDefaultStallLimit + kMargin);
  EXPECT_NE(errors.find("abandoned: the peer made no progress"), std::string::npos) << errors;
  EXPECT_EQ(scripts.size(), 0u) << "a script that never arrived whole ran";

  // A lock whose holder is killed is lost to every later user; this one lets go.
  if (GetParam() == Stall::HoldsTheReplyQueuesLock) {
    stalled->releaseQueueLock();
  }
  stalled->kill(SIGKILL);
  expectNewPeerIsAnswered();
}

INSTANTIATE_TEST_SUITE_P(Stalls, nkStalledPeer,
                         ::testing::Values(Stall::NeverReadsA4KFrame, Stall::StopsMidFrame, Stall::SendsHalfAMessage,
                                           Stall::HoldsTheReplyQueuesLock),
                         [](const ::testing::TestParamInfo<Stall>& info) {
                           switch (info.param) {
                             case Stall::NeverReadsA4KFrame: return "NeverReadsA4KFrame";
                             case Stall::StopsMidFrame: return "StopsMidFrame";
                             case Stall::SendsHalfAMessage: return "SendsHalfAMessage";
                             case Stall::HoldsTheReplyQueuesLock: return "HoldsTheReplyQueuesLock";
                           }
                           return "Unknown";
                         });

class nkStallLimit : public nkPeerFaultTest {
 protected:
  // Opens the host with that stall limit and attaches a peer's raw end to it.
  std::unique_ptr<nkRemoteEnd> rawPeerWithLimit(std::chrono::milliseconds limit) {
    openHost();
    host->setStallLimit(limit);
    auto peer = startPeer();
    EXPECT_EQ(peer->open(), nkEndSide::Secondary);
    return peer;
  }
};

TEST_F(nkStallLimit, SlowButSteadyReaderGetsEveryFrameWhole) {
  setFrameSize(1920, 1080);
  // The frame's 2,000-odd chunks at this pace take at least 1.2 s, well over the limit,
  // while a pause would have to stretch fiftyfold on a loaded machine to reach it.
  auto slow = rawPeerWithLimit(500ms);
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    auto paced = slow->startFramePaced(16, 10ms);
    const auto start = Clock::now();
    EXPECT_EQ(pumped(std::move(paced)), expectedFrameReport());
    EXPECT_GT(Clock::now() - start, host->stallLimit()) << "the reader was not slower than the limit";
  }
}

// A peer that holds a queue's own lock when it comes (as one stopped inside a queue
// operation would) makes updates return without answering; once it lets go, its
// request is answered.
TEST_F(nkStallLimit, QueueLockHeldByANewPeerNeitherHoldsTheHostNorLosesItsRequest) {
  for (const char* queue : {"first", "second"}) {
    SCOPED_TRACE(std::string("queue ") + queue);
    auto peer = rawPeerWithLimit(0ms);
    peer->send(kHasSceneKey, "");
    peer->holdQueueLock(std::string(queue) == "first");
    const std::uint64_t callsBefore = nkHostStandIn::serviceCalls();
    for (int i = 0; i < 3; ++i) host->update();
    EXPECT_EQ(nkHostStandIn::serviceCalls(), callsBefore);
    peer->releaseQueueLock();
    const std::optional<nkEndMessage> answer = pumped(peer->startReceive(30s));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->key, kHasSceneKey);
    EXPECT_EQ(peer->finish(), 0);
    host->close();
  }
}

TEST_F(nkStallLimit, RefusedChunkFromAnIdlePeerEndsTheUpdateAtOnce) {
  // Without a stall limit only the refusal itself can end this update.
  auto idle = rawPeerWithLimit(0ms);
  idle->sendRefusedKey();
  // Counted from here: the stand-in's count runs on over the tests of one process.
  const std::uint64_t callsBefore = nkHostStandIn::serviceCalls();
  const auto start = Clock::now();
  host->update();
  EXPECT_LT(Clock::now() - start, kMargin);
  EXPECT_EQ(nkHostStandIn::serviceCalls(), callsBefore);
  // The idle peer is still answered afterwards.
  idle->send(kHasSceneKey, "");
  const std::optional<nkEndMessage> answer = pumped(idle->startReceive(30s));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->key, kHasSceneKey);
}

// The rest of a reply the host abandoned is still queued; what a reader makes of it.
TEST_F(nkStallLimit, AbandonedReplyIsDroppedByARawReaderWhenTheNextMessageBegins) {
  setFrameSize(3840, 2160);
  auto peer = rawPeerWithLimit(300ms);
  peer->send(kRenderImageKey, "");
  host->update();
  const std::optional<nkEndMessage> size = peer->receive(30s);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->key, kImageInfoKey);
  peer->send(kHasSceneKey, "");
  host->update();
  // The frame's first chunk and what followed it are read, then dropped at the
  // answer's first chunk.
  EXPECT_EQ(peer->receive(30s), (nkEndMessage{kHasSceneKey, kFalseValue}));
}

TEST_F(nkStallLimit, PeerClientCutOffMidFrameIsAnsweredInStepAfterwards) {
  setFrameSize(3840, 2160);
  openHost();
  host->setStallLimit(300ms);
  auto peer = startPeer();
  ASSERT_EQ(peer->attach(30s), nkClientResult::answered(""));
  ASSERT_EQ(pumped(peer->startHasScene()), nkClientResult::answered(kFalseValue));
  auto cutOff = peer->startFrameThenStop();
  ASSERT_TRUE(waitUntil([&] { return waitingChunks(nkPipeObjectsOf(name).firstQueue) != 0; })) << "no frame request came";
  host->update();
  ::kill(peer->pid(), SIGCONT);
  const nkClientResult stopped = cutOff.get();
  EXPECT_FALSE(stopped.ok);
  EXPECT_FALSE(stopped.kind) << stopped;
  EXPECT_EQ(stopped.what, "a stopped peer went on");
  nkHostStandIn::setSceneLoaded(true);
  EXPECT_EQ(pumped(peer->startHasScene()), nkClientResult::answered(kTrueValue));
  EXPECT_EQ(pumped(peer->startFrame()), nkClientResult::answered(expectedFrameReport()));
}

}  // namespace
