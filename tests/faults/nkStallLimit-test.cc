// A live peer that stops moving never holds the host's update: every update returns
// within its bound, what is in progress waits for the peer as long as it lives, and is
// given up once the peer dies or, where the host set a stall limit, once it has not
// moved for that long. A slow but steady reader is never cut off.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "nkFaultFixture.h"
#include "nkHostStandIn.h"
#include "nkPipeProtocol.h"
#include "nkPipeObjects.h"
#include "nkTestWire.h"
#include "nkWaitUntil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a shared, loaded machine may add to an update's own bound; far below the pauses
// of the peers here, so an update that waited for one would show.
constexpr auto kMargin = 1s;
constexpr auto kShortLimit = 300ms;

// How a live peer leaves the host with something in progress.
enum class Stall { NeverReadsAFrame, StopsMidFrame, SendsHalfAMessage, HoldsTheReplyQueuesLock };

std::string nameOf(Stall stall) {
  switch (stall) {
    case Stall::NeverReadsAFrame: return "NeverReadsAFrame";
    case Stall::StopsMidFrame: return "StopsMidFrame";
    case Stall::SendsHalfAMessage: return "SendsHalfAMessage";
    case Stall::HoldsTheReplyQueuesLock: return "HoldsTheReplyQueuesLock";
  }
  return "Unknown";
}

class nkStalledPeer : public nkPeerFaultTest, public ::testing::WithParamInterface<std::tuple<Stall, nkPeerPipe>> {
 protected:
  Stall stallOf() const { return std::get<0>(GetParam()); }
  nkPeerPipe pipe() const { return std::get<1>(GetParam()); }

  // Readies the peer so that the host's next updates answer it and find it unmoving.
  void stall(nkRemoteEnd& peer) {
    switch (stallOf()) {
      case Stall::NeverReadsAFrame:
        openRawEnd(peer, pipe());
        peer.send(kRenderImageKey, "");
        break;
      case Stall::StopsMidFrame: {
        ASSERT_EQ(pumped(peer.startAttach(30s)), nkClientResult::answered(""));
        ASSERT_EQ(pumped(peer.startHasScene()), nkClientResult::answered(kFalseValue));
        const std::string requests = nkPipeObjectsOf(pipe() == nkPeerPipe::Plain ? name : channelServed()).firstQueue;
        peer.startFrameThenStop();
        ASSERT_TRUE(nkWaitUntil([&] { return waitingChunks(requests) != 0; })) << "no frame request came";
        break;
      }
      case Stall::SendsHalfAMessage:
        openRawEnd(peer, pipe());
        peer.sendFirstChunk(kPythonKey, nkTestWire::pattern(100000));
        break;
      case Stall::HoldsTheReplyQueuesLock: {
        // As an end stopped inside one of the queue's own operations, once answered.
        openRawEnd(peer, pipe());
        peer.send(kHasSceneKey, "");
        const std::optional<nkEndMessage> answer = pumped(peer.startReceive(30s));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->key, kHasSceneKey);
        peer.send(kHasSceneKey, "");
        peer.holdQueueLock(false);
        break;
      }
    }
  }

  // A lock whose holder is killed is lost to every later user; this one lets go first.
  void kill(nkRemoteEnd& peer) {
    if (stallOf() == Stall::HoldsTheReplyQueuesLock) peer.releaseQueueLock();
    peer.kill(SIGKILL);
  }
};

TEST_P(nkStalledPeer, NeverHoldsUpdateAndIsGivenUpOnlyOnceItDies) {
  setFrameSize(1920, 1080);
  openHost(pipe());
  EXPECT_EQ(host->stallLimit(), 0ms) << "a peer that lives is waited for by default";
  auto stalled = startPeer();
  ASSERT_NO_FATAL_FAILURE(stall(*stalled));

  nkReportCapture reports(*host);
  // Well past the stall limit that cut such peers off before.
  pumpFor(2500ms);
  EXPECT_LT(longestUpdate, host->updateBound() + kMargin);
  EXPECT_FALSE(reports.holds("abandoned")) << reports.text();
  EXPECT_EQ(scripts.size(), 0u) << "a script that never arrived whole ran";

  kill(*stalled);
  expectNewPeerIsAnswered();
  // A reply whose queue's lock is let go just before its peer dies may still go out
  // whole, into the queue the host empties once it sees that peer gone.
  if (stallOf() != Stall::HoldsTheReplyQueuesLock) {
    EXPECT_TRUE(reports.holds("abandoned: the peer is gone")) << reports.text();
  }
  EXPECT_EQ(scripts.size(), 1u) << "only the new peer's script runs";
}

TEST_P(nkStalledPeer, IsGivenUpOnceUnmovedForTheStallLimitAndTheHostThenAnswersANewPeer) {
  setFrameSize(1920, 1080);
  openHost(pipe());
  host->setStallLimit(kShortLimit);
  auto stalled = startPeer();
  ASSERT_NO_FATAL_FAILURE(stall(*stalled));

  nkReportCapture reports(*host);
  const auto start = Clock::now();
  pumpUntil([&] { return reports.holds("abandoned"); });
  const auto tookToGiveUp = Clock::now() - start;
  EXPECT_TRUE(reports.holds("abandoned: the peer made no progress for 300 ms (the stall limit)")) << reports.text();
  EXPECT_GE(tookToGiveUp, kShortLimit) << "given up before it was unmoved for the limit";
  EXPECT_LT(tookToGiveUp, kShortLimit + kMargin);
  EXPECT_LT(longestUpdate, host->updateBound() + kMargin);
  EXPECT_EQ(scripts.size(), 0u) << "a script that never arrived whole ran";

  kill(*stalled);
  expectNewPeerIsAnswered();
}

INSTANTIATE_TEST_SUITE_P(Stalls, nkStalledPeer,
                         ::testing::Combine(::testing::Values(Stall::NeverReadsAFrame, Stall::StopsMidFrame,
                                                              Stall::SendsHalfAMessage, Stall::HoldsTheReplyQueuesLock),
                                            ::testing::Values(nkPeerPipe::Plain, nkPeerPipe::Channel)),
                         [](const auto& info) {
                           return std::string(nameOf(std::get<0>(info.param))) + nameOf(std::get<1>(info.param));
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
  EXPECT_LT(longestUpdate, host->updateBound() + kMargin);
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
  auto idle = rawPeerWithLimit(0ms);
  idle->sendRefusedKey();
  // Counted from here: the stand-in's count runs on over the tests of one process.
  const std::uint64_t callsBefore = nkHostStandIn::serviceCalls();
  timedUpdate();
  EXPECT_LT(longestUpdate, host->updateBound() + kMargin);
  EXPECT_EQ(nkHostStandIn::serviceCalls(), callsBefore);
  // The idle peer is still answered afterwards.
  idle->send(kHasSceneKey, "");
  const std::optional<nkEndMessage> answer = pumped(idle->startReceive(30s));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->key, kHasSceneKey);
}

// Requests that come while a reply is on its way wait for it, in order; a reply given
// up at the stall limit leaves its rest queued, which a reader drops when the next
// message begins.
TEST_F(nkStallLimit, RequestBehindAnAbandonedReplyIsAnsweredAndARawReaderDropsTheRest) {
  setFrameSize(1920, 1080);
  auto peer = rawPeerWithLimit(kShortLimit);
  peer->send(kRenderImageKey, "");
  peer->send(kHasSceneKey, "");
  const auto start = Clock::now();
  pumpUntil([&] { return waitingChunks(nkPipeObjectsOf(name).firstQueue) == 0; });
  EXPECT_GE(Clock::now() - start, kShortLimit) << "the request was taken before the frame was given up";
  const std::optional<nkEndMessage> size = pumped(peer->startReceive(30s));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->key, kImageInfoKey);
  // The frame's first chunk and what followed it are read, then dropped at the
  // answer's first chunk, which waits behind them.
  EXPECT_EQ(pumped(peer->startReceive(30s)), (nkEndMessage{kHasSceneKey, kFalseValue}));
}

struct CutOffCase {
  const char* what;
  std::chrono::milliseconds stallLimit;
};

// A peer client stopped in the middle of a frame whose reading then fails: the rest
// of the frame is either still coming (no stall limit) or was given up (a short one).
class nkCutOffClient : public nkPeerFaultTest, public ::testing::WithParamInterface<CutOffCase> {};

TEST_P(nkCutOffClient, IsAnsweredInStepAfterwards) {
  setFrameSize(3840, 2160);
  openHost();
  host->setStallLimit(GetParam().stallLimit);
  auto peer = startPeer();
  ASSERT_EQ(peer->attach(30s), nkClientResult::answered(""));
  ASSERT_EQ(pumped(peer->startHasScene()), nkClientResult::answered(kFalseValue));
  nkReportCapture reports(*host);
  auto cutOff = peer->startFrameThenStop();
  ASSERT_TRUE(nkWaitUntil([&] { return waitingChunks(nkPipeObjectsOf(name).firstQueue) != 0; })) << "no frame request came";
  if (GetParam().stallLimit.count() != 0) {
    pumpUntil([&] { return reports.holds("abandoned"); });
  } else {
    pumpFor(500ms);
    EXPECT_FALSE(reports.holds("abandoned")) << reports.text();
  }
  ::kill(peer->pid(), SIGCONT);
  const nkClientResult stopped = pumped(std::move(cutOff));
  EXPECT_FALSE(stopped.ok);
  EXPECT_FALSE(stopped.kind) << stopped;
  EXPECT_EQ(stopped.what, "a stopped peer went on");
  nkHostStandIn::setSceneLoaded(true);
  EXPECT_EQ(pumped(peer->startHasScene()), nkClientResult::answered(kTrueValue));
  EXPECT_EQ(pumped(peer->startFrame()), nkClientResult::answered(expectedFrameReport()));
  EXPECT_LT(longestUpdate, host->updateBound() + kMargin);
}

INSTANTIATE_TEST_SUITE_P(Limits, nkCutOffClient,
                         ::testing::Values(CutOffCase{"NoStallLimit", 0ms}, CutOffCase{"ShortStallLimit", kShortLimit}),
                         [](const ::testing::TestParamInfo<CutOffCase>& info) { return info.param.what; });

}  // namespace
