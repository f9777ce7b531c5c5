// The client's account of what the host still owes it, walked through its states on
// its own; the client's use of it against a real host is in nkRequestSequences-test.
#include "nkOwedReplies.h"

#include <functional>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

using nkpipe::nkOwedReplies;

namespace {

using State = nkOwedReplies::State;
using Query = nkOwedReplies::Query;
using Answer = nkOwedReplies::Answer;

// A ledger in step, as after its first catch-up.
nkOwedReplies inStep() {
  nkOwedReplies ledger;
  const nkOwedReplies::Wait wait = ledger.catchUp();
  EXPECT_TRUE(ledger.caughtUpBy(ledger.marker()));
  return ledger;
}

TEST(OwedReplies, StartsUnsettledAndTheMarkersAnswerBringsItInStep) {
  nkOwedReplies ledger;
  EXPECT_EQ(ledger.state(), State::Unsettled);
  EXPECT_EQ(ledger.marker(), Query::IsRunning);
  {
    const nkOwedReplies::Wait wait = ledger.catchUp();
    EXPECT_EQ(ledger.state(), State::CatchingUp);
    EXPECT_EQ(ledger.queriesOwed(Query::IsRunning), 1u);
    EXPECT_FALSE(ledger.caughtUpBy(std::nullopt)) << "a reply to no query";
    EXPECT_FALSE(ledger.caughtUpBy(Query::HasScene)) << "an earlier peer's answer of the other key";
    EXPECT_EQ(ledger.state(), State::CatchingUp);
    EXPECT_TRUE(ledger.caughtUpBy(Query::IsRunning));
  }
  EXPECT_EQ(ledger.state(), State::InStep) << "a wait that ended stays ended when it goes";
  EXPECT_EQ(ledger.queriesOwed(Query::IsRunning), 0u);
  EXPECT_EQ(ledger.queriesOwed(Query::HasScene), 0u);
}

TEST(OwedReplies, AnsweredWaitKeepsItInStep) {
  nkOwedReplies ledger = inStep();
  {
    const nkOwedReplies::Wait wait = ledger.await(Answer::HasScene);
    EXPECT_EQ(ledger.state(), State::Awaiting);
    ledger.answered();
  }
  EXPECT_EQ(ledger.state(), State::InStep);
  EXPECT_EQ(ledger.queriesOwed(Query::HasScene), 0u);
}

struct GivenUpCase {
  const char* label;
  Answer answer;
  unsigned hasSceneOwed;
  unsigned isRunningOwed;
};

class GivenUpWait : public ::testing::TestWithParam<GivenUpCase> {};

// However a wait ends without its answer (here: its Wait goes, as when an exception
// leaves it), the ledger is unsettled; a query's answer stays owed, frames in flight
// become strays.
TEST_P(GivenUpWait, LeavesTheLedgerUnsettledOwingOnlyAQuerysAnswer) {
  const GivenUpCase& run = GetParam();
  nkOwedReplies ledger = inStep();
  ledger.frameRequested();
  ledger.frameRequested();
  { const nkOwedReplies::Wait wait = ledger.await(run.answer); }
  EXPECT_EQ(ledger.state(), State::Unsettled);
  EXPECT_EQ(ledger.queriesOwed(Query::HasScene), run.hasSceneOwed);
  EXPECT_EQ(ledger.queriesOwed(Query::IsRunning), run.isRunningOwed);
  EXPECT_EQ(ledger.framesInFlight(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EachAnswer, GivenUpWait,
                         ::testing::Values(GivenUpCase{"Plain", Answer::Plain, 0, 0},
                                           GivenUpCase{"HasScene", Answer::HasScene, 1, 0},
                                           GivenUpCase{"IsRunning", Answer::IsRunning, 0, 1},
                                           GivenUpCase{"Frame", Answer::Frame, 0, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

// A catch-up given up leaves its marker owed, and the next marks with the query owed
// least; late answers of the marker's key arrive before the marker's own, so the
// catch-up counts them off and ends only at the last.
TEST(OwedReplies, CatchUpMarksWithTheQueryOwedLeastAndSkipsItsLateAnswers) {
  nkOwedReplies ledger;
  for (const Query marker : {Query::IsRunning, Query::HasScene, Query::IsRunning}) {
    EXPECT_EQ(ledger.marker(), marker);
    { const nkOwedReplies::Wait wait = ledger.catchUp(); }
    EXPECT_EQ(ledger.state(), State::Unsettled);
  }
  EXPECT_EQ(ledger.queriesOwed(Query::HasScene), 1u);
  EXPECT_EQ(ledger.queriesOwed(Query::IsRunning), 2u);
  ASSERT_EQ(ledger.marker(), Query::HasScene);
  {
    const nkOwedReplies::Wait wait = ledger.catchUp();
    EXPECT_EQ(ledger.queriesOwed(Query::HasScene), 2u);
    EXPECT_FALSE(ledger.caughtUpBy(Query::IsRunning));
    EXPECT_FALSE(ledger.caughtUpBy(Query::HasScene)) << "a late answer, not the marker's";
    EXPECT_FALSE(ledger.caughtUpBy(Query::IsRunning));
    EXPECT_EQ(ledger.state(), State::CatchingUp);
    EXPECT_TRUE(ledger.caughtUpBy(Query::HasScene));
  }
  EXPECT_EQ(ledger.state(), State::InStep);
  EXPECT_EQ(ledger.queriesOwed(Query::HasScene), 0u);
  EXPECT_EQ(ledger.queriesOwed(Query::IsRunning), 0u);
}

TEST(OwedReplies, FramesInFlightAreTakenOneAnswerAtATime) {
  nkOwedReplies ledger = inStep();
  ledger.frameRequested();
  ledger.frameRequested();
  EXPECT_EQ(ledger.framesInFlight(), 2u);
  for (unsigned left : {1u, 0u}) {
    const nkOwedReplies::Wait wait = ledger.await(Answer::Frame);
    ledger.answered();
    EXPECT_EQ(ledger.framesInFlight(), left);
  }
  EXPECT_EQ(ledger.state(), State::InStep);
  // A plain answer leaves frames in flight alone.
  ledger.frameRequested();
  {
    const nkOwedReplies::Wait wait = ledger.await(Answer::Plain);
    ledger.answered();
  }
  EXPECT_EQ(ledger.framesInFlight(), 1u);
}

TEST(OwedReplies, FailedSendUnsettlesAndLendingRefusedLasts) {
  nkOwedReplies ledger = inStep();
  ledger.frameRequested();
  ledger.refuseLending();
  ledger.gaveUp();
  EXPECT_EQ(ledger.state(), State::Unsettled);
  EXPECT_EQ(ledger.framesInFlight(), 0u);
  EXPECT_TRUE(ledger.lendingRefused());
  {
    const nkOwedReplies::Wait wait = ledger.catchUp();
    EXPECT_TRUE(ledger.caughtUpBy(ledger.marker()));
  }
  EXPECT_TRUE(ledger.lendingRefused());
}

// Only a script's outcome stays owed when the caller cuts its wait short: the same call
// resumes it, another request gives it up; any other wait cut short is given up.
TEST(OwedReplies, ScriptWaitCutShortIsSuspendedUntilResumedOrGivenUp) {
  nkOwedReplies ledger = inStep();
  for (int round = 0; round < 2; ++round) {
    const nkOwedReplies::Wait wait = round == 0 ? ledger.await(Answer::Script) : ledger.resume();
    ledger.cutShort();
    EXPECT_EQ(ledger.state(), State::Suspended);
  }
  {
    const nkOwedReplies::Wait wait = ledger.resume();
    EXPECT_EQ(ledger.state(), State::Awaiting);
    ledger.answered();
  }
  EXPECT_EQ(ledger.state(), State::InStep);

  { const nkOwedReplies::Wait wait = ledger.await(Answer::Script); ledger.cutShort(); }
  ledger.gaveUp();
  EXPECT_EQ(ledger.state(), State::Unsettled);
  EXPECT_EQ(ledger.queriesOwed(Query::HasScene) + ledger.queriesOwed(Query::IsRunning), 0u);

  nkOwedReplies other = inStep();
  {
    const nkOwedReplies::Wait wait = other.await(Answer::HasScene);
    other.cutShort();
    EXPECT_EQ(other.state(), State::Awaiting) << "a query is asked anew, not waited on";
  }
  EXPECT_EQ(other.state(), State::Unsettled);
  EXPECT_EQ(other.queriesOwed(Query::HasScene), 1u);
}

struct MisuseCase {
  const char* label;
  std::function<nkOwedReplies()> ledger;
  std::function<void(nkOwedReplies&)> transition;
};

class OwedRepliesMisuse : public ::testing::TestWithParam<MisuseCase> {};

// A transition out of turn is the client's bug: refused, and the state left as it was.
TEST_P(OwedRepliesMisuse, IsRefusedAndChangesNothing) {
  nkOwedReplies ledger = GetParam().ledger();
  const State before = ledger.state();
  EXPECT_THROW(GetParam().transition(ledger), std::logic_error);
  EXPECT_EQ(ledger.state(), before);
}

INSTANTIATE_TEST_SUITE_P(
    OutOfTurn, OwedRepliesMisuse,
    ::testing::Values(
        MisuseCase{"WaitWhileUnsettled", [] { return nkOwedReplies(); },
                   [](nkOwedReplies& l) { const nkOwedReplies::Wait w = l.await(Answer::Plain); }},
        MisuseCase{"FrameRequestWhileUnsettled", [] { return nkOwedReplies(); },
                   [](nkOwedReplies& l) { l.frameRequested(); }},
        MisuseCase{"CatchUpWhileInStep", inStep, [](nkOwedReplies& l) { const nkOwedReplies::Wait w = l.catchUp(); }},
        MisuseCase{"FrameWaitWithNoneInFlight", inStep,
                   [](nkOwedReplies& l) { const nkOwedReplies::Wait w = l.await(Answer::Frame); }},
        MisuseCase{"AnswerWithNoWait", inStep, [](nkOwedReplies& l) { l.answered(); }},
        MisuseCase{"CatchUpReplyWhileInStep", inStep, [](nkOwedReplies& l) { l.caughtUpBy(Query::HasScene); }},
        MisuseCase{"ResumeWithNoWaitCutShort", inStep, [](nkOwedReplies& l) { const nkOwedReplies::Wait w = l.resume(); }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
