// The ledger of what the host's update has in progress, walked through its states
// against a peer in a forked process: the host's end is this process's own.
#include "nkReplyLedger.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "nkMessagePipe.h"
#include "nkModuleHarness.h"
#include "nkPipeProtocol.h"
#include "nkTestName.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = nkReplyLedger::State;
using Step = nkReplyLedger::Step;

// More chunks than the queue holds, so that a reader that does not read holds it up.
std::vector<std::uint8_t> framePixels() {
  // Twice what the queue holds in bytes, even before any chunk headers.
  std::vector<std::uint8_t> pixels(2 * kQueueDepth * kQueueMessageSize);
  // The values run 3, 10, 17 and so on; as 7 is odd, they repeat only after 256 bytes, so a header
  // left in the pixels or a shifted chunk is likely to show.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return pixels;
}

// Needs at least 1, since 0 would wrap around in the unsigned subtraction. For 3 the text fills
// two queue messages or more, so with its key it needs a third chunk.
std::string scriptOfChunks(std::size_t chunks) {
  std::string script;
  while (script.size() < (chunks - 1) * kQueueMessageSize) script += "x = x + 1\n";
  return script;
}

class nkReplyLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.open());
    // The host's end opened just before, which is why the peer comes out as the secondary side.
    ASSERT_EQ(peer.open(), nkEndSide::Secondary);
  }

  // The deadline is fixed when this is called, so a step needs a fresh budget; a stored one would
  // soon have expired.
  static nkMoveBudget budget() { return {1ms, Clock::now() + 3ms}; }

  // Steps, as updates would, until a step ends otherwise than Waiting.
  template <class TakeStep>
  Step stepWhileWaiting(TakeStep step) {
    // If the time runs out, Waiting is returned and the caller's comparison fails, so a ledger
    // that gets stuck does not hang the test.
    const auto giveUp = Clock::now() + 60s;
    Step last = step();
    while (last == Step::Waiting && Clock::now() < giveUp) last = step();
    return last;
  }
  Step receiveWhileWaiting(nkReplyLedger::Request& request) {
    return stepWhileWaiting([&] { return ledger.receive(host, budget(), request); });
  }
  Step replyWhileWaiting() {
    return stepWhileWaiting([&] { return ledger.reply(host, budget()); });
  }

  // A whole request received, as a host takes one before it answers.
  void takeRequest(const std::string& key) {
    peer.send(key, "");
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(host.pendingMessages(), 1u);
    nkReplyLedger::Request request;
    ASSERT_EQ(ledger.receive(host, budget(), request), Step::Done);
    ASSERT_EQ(request.key, key);
  }

  // Members are built in the order declared: the name must come before both ends, which are made
  // from it.
  const nkScopedTestName pipe{"nkLedger"};
  const std::string& name = pipe;
  nkRemoteEnd peer{name};  // forked before the host's end opens
  nkMessagePipe host{name, nkPipeRole::Host};
  nkReplyLedger ledger;
};

TEST_F(nkReplyLedgerTest, WalksFromARequestInPartsThroughItsRepliesBackToIdle) {
  // As update does, the host looks at its queue (and its peer) before a request.
  nkReplyLedger::Request request;
  EXPECT_EQ(ledger.state(), State::Idle);
  EXPECT_EQ(host.pendingMessages(), 0u);
  // Nothing means that no request has begun, while Waiting below means that one is part-way.
  EXPECT_EQ(ledger.receive(host, budget(), request), Step::Nothing);
  EXPECT_EQ(ledger.state(), State::Idle);

  const std::string script = scriptOfChunks(3);
  peer.sendFirstChunk(kPythonKey, script);
  EXPECT_EQ(host.pendingMessages(), 1u);
  EXPECT_EQ(ledger.receive(host, budget(), request), Step::Waiting);
  EXPECT_EQ(ledger.state(), State::Receiving);
  // Nothing more has come: the step returns, the request stays half-way.
  EXPECT_EQ(ledger.receive(host, budget(), request), Step::Waiting);
  EXPECT_EQ(ledger.state(), State::Receiving);
  peer.startSendRest().get();
  EXPECT_EQ(ledger.receive(host, budget(), request), Step::Done);
  // The ledger lets go of a request as soon as it is whole; it becomes busy again when a reply is
  // queued.
  EXPECT_EQ(ledger.state(), State::Idle);
  EXPECT_EQ(request.key, kPythonKey);
  EXPECT_EQ(request.value, script);

  std::vector<std::uint8_t> pixels = framePixels();
  // Replies go out in the order queued. The pixels are lent, so the vector must stay alive and
  // unmoved until the reply is done.
  ledger.queueText(kImageInfoKey, "1x2x4");
  ledger.queueBytes(kImageKey, pixels.data(), pixels.size());
  EXPECT_EQ(ledger.state(), State::Replying);
  // The peer reads nothing yet: the queue fills and the step returns.
  EXPECT_EQ(ledger.reply(host, budget()), Step::Waiting);
  EXPECT_EQ(ledger.reply(host, budget()), Step::Waiting);
  EXPECT_EQ(ledger.state(), State::Replying);
  // The queue is full to its depth, so the Waiting above came from lack of room and not from a
  // spent budget.
  EXPECT_EQ(peer.pending(), kQueueDepth);
  // Sent in place, chunk headers over them, the lent pixels are whole between steps.
  EXPECT_TRUE(pixels == framePixels());

  auto pendingReplies = peer.startReceiveCounting(2);
  EXPECT_EQ(replyWhileWaiting(), Step::Done);
  EXPECT_EQ(ledger.state(), State::Idle);
  const std::vector<nkEndMessage> replies = pendingReplies.get();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].key, kImageInfoKey);
  EXPECT_EQ(replies[0].value, "1x2x4");
  EXPECT_EQ(replies[1].key, kImageKey);
  EXPECT_TRUE(replies[1].value == std::string(pixels.begin(), pixels.end())) << replies[1].value.size() << " bytes";
  EXPECT_TRUE(pixels == framePixels());
  const std::uint64_t content = std::string(kImageKey).size() + kMessageFieldsSize + pixels.size();
  // Division rounded up, over key, fields and pixels together: with a capacity of 10, content of
  // 21 would give (21 + 9) / 10 = 3 chunks.
  EXPECT_EQ(replies[1].chunks, (content + kChunkContentCapacity - 1) / kChunkContentCapacity);
}

TEST_F(nkReplyLedgerTest, ReplyTheFormatCannotCarryIsDroppedAloneAndTheNextGoesOut) {
  takeRequest(kHasSceneKey);
  // One byte over the longest key, queued first so that it stands in front of a reply that can be
  // sent.
  ledger.queueText(std::string(kMaxKeyLength + 1, 'k'), "");
  ledger.queueText(kHasSceneKey, kTrueValue);
  EXPECT_EQ(ledger.reply(host, budget()), Step::Refused);
  EXPECT_EQ(ledger.givenUp(), "the reply \"" + std::string(kMaxKeyLength + 1, 'k') + "\"");
  // Still replying, because the refusal removed just the first of the two.
  EXPECT_EQ(ledger.state(), State::Replying);
  auto pendingReplies = peer.startReceiveCounting(1);
  EXPECT_EQ(ledger.reply(host, budget()), Step::Done);
  const std::vector<nkEndMessage> replies = pendingReplies.get();
  EXPECT_EQ(replies.at(0).key, kHasSceneKey);
  EXPECT_EQ(peer.pending(), 0u);
}

enum class InProgress { Reply, Request };
enum class Ending { PeerDies, StallLimitPasses, HostAbandons };

struct GiveUpCase {
  const char* what;
  InProgress inProgress;
  Ending ending;
  Step step;  // of the step that gives up; Done where abandon gives up
  const char* givenUp;
};

class nkReplyLedgerGivesUp : public nkReplyLedgerTest, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(nkReplyLedgerGivesUp, WhatIsInProgressOnlyWhenThePeerIsGoneUnmovedForTheLimitOrAbandoned) {
  const GiveUpCase& c = GetParam();
  constexpr auto kLimit = 100ms;
  // The other endings keep the default limit, so that a short one cannot end them first.
  if (c.ending == Ending::StallLimitPasses) ledger.setStallLimit(kLimit);
  std::vector<std::uint8_t> pixels = framePixels();
  nkReplyLedger::Request request;
  const auto step = [&] {
    return c.inProgress == InProgress::Reply ? ledger.reply(host, budget()) : ledger.receive(host, budget(), request);
  };
  if (c.inProgress == InProgress::Reply) {
    takeRequest(kRenderImageKey);
    ledger.queueText(kImageInfoKey, "1x2x4");
    ledger.queueBytes(kImageKey, pixels.data(), pixels.size());
  } else {
    peer.sendFirstChunk(kPythonKey, scriptOfChunks(3));
    ASSERT_EQ(host.pendingMessages(), 1u);
  }
  // Taken before the first step, so the time measured below cannot be shorter than the ledger's
  // own wait.
  const auto start = Clock::now();
  ASSERT_EQ(step(), Step::Waiting);
  const State held = ledger.state();
  EXPECT_EQ(held, c.inProgress == InProgress::Reply ? State::Replying : State::Receiving);

  switch (c.ending) {
    case Ending::PeerDies:
      // Unmoving, but alive: nothing is given up.
      for (int i = 0; i < 20; ++i) ASSERT_EQ(step(), Step::Waiting);
      // SIGKILL cannot be caught, so the peer has no chance to close its end and the host must
      // notice the death itself.
      peer.kill(SIGKILL);
      EXPECT_EQ(stepWhileWaiting(step), c.step);
      break;
    case Ending::StallLimitPasses:
      EXPECT_EQ(stepWhileWaiting(step), c.step);
      // Only a lower bound: a slow machine may take longer, but giving up early would be wrong.
      EXPECT_GE(Clock::now() - start, kLimit);
      break;
    case Ending::HostAbandons:
      EXPECT_TRUE(ledger.abandon());
      EXPECT_FALSE(ledger.abandon()) << "a second abandon found something";
      break;
  }
  EXPECT_EQ(ledger.state(), State::Idle);
  EXPECT_EQ(ledger.givenUp(), c.givenUp);
  // What was given up must not come back: the next receive starts afresh and finds no request
  // half-way.
  EXPECT_EQ(ledger.receive(host, budget(), request), Step::Nothing);
}

// Pairs both kinds of work with all three endings. The lambda turns `what` into the test's name,
// so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Endings, nkReplyLedgerGivesUp,
    ::testing::Values(
        GiveUpCase{"ReplyToAPeerThatDies", InProgress::Reply, Ending::PeerDies, Step::PeerGone, "the reply \"image\""},
        GiveUpCase{"RequestOfAPeerThatDies", InProgress::Request, Ending::PeerDies, Step::PeerGone,
                   "a message from the peer"},
        GiveUpCase{"ReplyUnmovedForTheLimit", InProgress::Reply, Ending::StallLimitPasses, Step::Stalled,
                   "the reply \"image\""},
        GiveUpCase{"RequestUnmovedForTheLimit", InProgress::Request, Ending::StallLimitPasses, Step::Stalled,
                   "a message from the peer"},
        GiveUpCase{"ReplyAbandoned", InProgress::Reply, Ending::HostAbandons, Step::Done, "the reply \"image\""},
        GiveUpCase{"RequestAbandoned", InProgress::Request, Ending::HostAbandons, Step::Done,
                   "a message from the peer"}),
    [](const ::testing::TestParamInfo<GiveUpCase>& info) { return info.param.what; });

}  // namespace
