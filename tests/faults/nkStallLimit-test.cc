// A live peer that stops moving holds the host's update for the stall limit at most;
// one that moves slowly but steadily is never cut off; a refused chunk from an idle
// peer ends the receive at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "nkFaultFixture.h"
#include "nkHostStandIn.h"
#include "nkPipeProtocol.h"
#include "nkPipeObjects.h"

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
  void stall(nkChildProcess& peer) {
    switch (GetParam()) {
      case Stall::NeverReadsA4KFrame:
        ASSERT_EQ(peer.ask("open"), "1 secondary");
        ASSERT_EQ(peer.ask("send " + std::string(kRenderImageKey) + " 0"), "1");
        break;
      case Stall::StopsMidFrame:
        ASSERT_EQ(peer.ask("attach 30000"), "ok");
        ASSERT_EQ(askPumping(peer, kHasSceneKey), kFalseValue);
        peer.tell("frame-then-stop");
        ASSERT_TRUE(waitUntil([&] { return waitingChunks(nkPipeObjectsOf(name).firstQueue) != 0; })) << "no frame request came";
        break;
      case Stall::SendsHalfAMessage:
        ASSERT_EQ(peer.ask("open"), "1 secondary");
        ASSERT_EQ(peer.ask("send-first " + std::string(kPythonKey) + " 100000"), "sent");
        break;
      case Stall::HoldsTheReplyQueuesLock:
        // As an end stopped inside one of the queue's own operations, once answered.
        ASSERT_EQ(peer.ask("open"), "1 secondary");
        ASSERT_EQ(peer.ask("send " + std::string(kHasSceneKey) + " 0"), "1");
        host->update();
        ASSERT_EQ(peer.ask("receive 30000").substr(0, 11), "1 hasScene ");
        ASSERT_EQ(peer.ask("send " + std::string(kHasSceneKey) + " 0"), "1");
        ASSERT_EQ(peer.ask("hold-queue-lock second"), "held");
        break;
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
    ASSERT_EQ(stalled->ask("release"), "released");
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
  std::unique_ptr<nkChildProcess> rawPeerWithLimit(std::chrono::milliseconds limit) {
    openHost();
    host->setStallLimit(limit);
    auto peer = startPeer();
    EXPECT_EQ(peer->ask("open"), "1 secondary");
    return peer;
  }
};

TEST_F(nkStallLimit, SlowButSteadyReaderGetsEveryFrameWhole) {
  setFrameSize(1920, 1080);
  // Far below the time the whole frame takes at this pace, far above one pause.
  auto slow = rawPeerWithLimit(300ms);
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    slow->tell("frame-paced 64 20");
    const auto start = Clock::now();
    pumpUntil([&] { return slow->hasAnswer(); });
    EXPECT_EQ(slow->answer(), expectedFrameReport());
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
    ASSERT_EQ(peer->ask("send " + std::string(kHasSceneKey) + " 0"), "1");
    ASSERT_EQ(peer->ask(std::string("hold-queue-lock ") + queue), "held");
    const std::uint64_t callsBefore = nkHostStandIn::serviceCalls();
    for (int i = 0; i < 3; ++i) host->update();
    EXPECT_EQ(nkHostStandIn::serviceCalls(), callsBefore);
    ASSERT_EQ(peer->ask("release"), "released");
    peer->tell("receive 30000");
    pumpUntil([&] { return peer->hasAnswer(); });
    EXPECT_EQ(peer->answer().substr(0, 11), "1 hasScene ");
    EXPECT_EQ(peer->ask("quit"), "bye");
    host->close();
  }
}

TEST_F(nkStallLimit, RefusedChunkFromAnIdlePeerEndsTheUpdateAtOnce) {
  // Without a stall limit only the refusal itself can end this update.
  auto idle = rawPeerWithLimit(0ms);
  ASSERT_EQ(idle->ask("refused"), "sent");
  const auto start = Clock::now();
  host->update();
  EXPECT_LT(Clock::now() - start, kMargin);
  EXPECT_EQ(nkHostStandIn::serviceCalls(), 0u);
  // The idle peer is still answered afterwards.
  ASSERT_EQ(idle->ask("send " + std::string(kHasSceneKey) + " 0"), "1");
  idle->tell("receive 30000");
  pumpUntil([&] { return idle->hasAnswer(); });
  EXPECT_EQ(idle->answer().substr(0, 11), "1 hasScene ");
}

// The rest of a reply the host abandoned is still queued; what a reader makes of it.
TEST_F(nkStallLimit, AbandonedReplyIsDroppedByARawReaderWhenTheNextMessageBegins) {
  setFrameSize(3840, 2160);
  auto peer = rawPeerWithLimit(300ms);
  ASSERT_EQ(peer->ask("send " + std::string(kRenderImageKey) + " 0"), "1");
  host->update();
  EXPECT_EQ(peer->ask("receive 30000").substr(0, 12), "1 imageInfo ");
  ASSERT_EQ(peer->ask("send " + std::string(kHasSceneKey) + " 0"), "1");
  host->update();
  // The frame's first chunk and what followed it are read, then dropped at the
  // answer's first chunk.
  const std::string answer = peer->ask("receive 30000");
  EXPECT_EQ(answer.substr(0, 11), "1 hasScene ") << answer;
  EXPECT_EQ(answer.substr(answer.size() - 6), " false") << answer;
}

TEST_F(nkStallLimit, PeerClientCutOffMidFrameIsAnsweredInStepAfterwards) {
  setFrameSize(3840, 2160);
  openHost();
  host->setStallLimit(300ms);
  auto peer = startPeer();
  ASSERT_EQ(peer->ask("attach 30000"), "ok");
  ASSERT_EQ(askPumping(*peer, kHasSceneKey), kFalseValue);
  peer->tell("frame-then-stop");
  ASSERT_TRUE(waitUntil([&] { return waitingChunks(nkPipeObjectsOf(name).firstQueue) != 0; })) << "no frame request came";
  host->update();
  ::kill(peer->pid(), SIGCONT);
  EXPECT_EQ(peer->answer(), "error exception a stopped peer went on");
  nkHostStandIn::setSceneLoaded(true);
  EXPECT_EQ(askPumping(*peer, kHasSceneKey), kTrueValue);
  EXPECT_EQ(askPumping(*peer, "frame"), expectedFrameReport());
}

}  // namespace
