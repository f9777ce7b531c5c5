// Sequences of requests against the demo host in a child process where one request
// leaves something owed (a frame request in flight, a wait given up) and the next must
// still get its own answer at once, with every shared frame slot free again.
#include <nkpipe/nkPeerClient.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nkPeerTestSupport.h"
#include "nkStandInFrame.h"

using nkpipe::nkFrameView;
using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;

namespace {

using namespace std::chrono_literals;
using Kind = nkPeerError::Kind;

// Long enough for any answer on a loaded machine; a request that waited for an answer
// already thrown away would end in Timeout after it.
constexpr auto kTimeout = 10s;
constexpr std::int32_t kWidth = 40;
constexpr std::int32_t kHeight = 20;
constexpr std::uint64_t kPhase = 3;

std::vector<std::uint8_t> pattern() { return nkStandInFrame(kWidth, kHeight, kPhase); }

const std::string kFrameScript = "import nkhost\nnkhost.set_frame_size(" + std::to_string(kWidth) + ", " +
                                 std::to_string(kHeight) + ")\nnkhost.set_frame_phase(" + std::to_string(kPhase) +
                                 ")\n";

// The next requests get their own answers, and all three slots can be held at once:
// nothing is left lent.
void expectInStep(nkPeerClient& client) {
  EXPECT_EQ(client.renderImage().pixels, pattern());
  EXPECT_FALSE(client.isRunning());
  std::vector<nkFrameView> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(client.sharedFrame());
    EXPECT_EQ(nkPixelsOf(held.back()), pattern()) << "slot " << i;
  }
  EXPECT_EQ(client.runPythonChecked("result = 5").value().result, "5");
}

struct Sequence {
  const char* label;
  std::function<void(nkPeerClient&)> request;  // checks its own answer
};

void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.label; }

class AfterAFrameLeftInFlight : public ::testing::TestWithParam<Sequence> {
 protected:
  AfterAFrameLeftInFlight() : host(nkTestName("sequence")), client(host.pipeName(), kTimeout) {
    client.runPython(kFrameScript);
  }

  nkHostProcess host;
  nkPeerClient client;
};

// The frame asked for ahead by sharedFrame(2) is owed when the view goes; every kind of
// request after it takes that answer, hands its slot back and then gets its own.
TEST_P(AfterAFrameLeftInFlight, TheNextRequestTakesItAndGetsItsOwnAnswer) {
  { const nkFrameView view = client.sharedFrame(2); }
  GetParam().request(client);
  expectInStep(client);
}

INSTANTIATE_TEST_SUITE_P(
    EachRequest, AfterAFrameLeftInFlight,
    ::testing::Values(
        Sequence{"CheckedScript", [](nkPeerClient& c) { EXPECT_EQ(c.runPythonChecked("x = 1").value().result, ""); }},
        Sequence{"FailingCheckedScript",
                 [](nkPeerClient& c) {
                   const auto error = peerErrorOf([&] { c.runPythonChecked("1 / 0"); });
                   ASSERT_TRUE(error);
                   EXPECT_EQ(error->kind(), Kind::ScriptFailed);
                 }},
        Sequence{"PlainFrame", [](nkPeerClient& c) { EXPECT_EQ(c.renderImage().pixels, pattern()); }},
        Sequence{"FetchedFrame", [](nkPeerClient& c) { EXPECT_EQ(c.fetchFrame().pixels, pattern()); }},
        Sequence{"HasScene", [](nkPeerClient& c) { EXPECT_FALSE(c.hasScene()); }},
        Sequence{"IsRunning", [](nkPeerClient& c) { EXPECT_FALSE(c.isRunning()); }},
        Sequence{"SharedFrame", [](nkPeerClient& c) { EXPECT_EQ(nkPixelsOf(c.sharedFrame()), pattern()); }},
        Sequence{"SharedFrameTwoInFlight",
                 [](nkPeerClient& c) {
                   { const nkFrameView view = c.sharedFrame(2); }
                   EXPECT_EQ(nkPixelsOf(c.sharedFrame(2)), pattern());
                 }}),
    [](const auto& info) { return std::string(info.param.label); });

struct Interrupted {
  const char* label;
  std::function<void(nkPeerClient&)> request;  // ends in the interrupt check's exception
};

void PrintTo(const Interrupted& run, std::ostream* out) { *out << run.label; }

class WaitEndedByTheCaller : public ::testing::TestWithParam<Interrupted> {};

struct CallerLeft : std::runtime_error {
  CallerLeft() : std::runtime_error("the caller left") {}
};

// A wait that the caller ends (its interrupt check throws, or its buffer callback does)
// leaves its answer on the way and frames in flight unanswered; the next request skips
// all of it and hands back every slot lent meanwhile.
TEST_P(WaitEndedByTheCaller, LeavesNothingTheNextRequestTripsOn) {
  nkHostProcess host(nkTestName("sequence"));
  nkPeerClient client(host.pipeName(), kTimeout);
  client.runPython(kFrameScript);
  { const nkFrameView view = client.sharedFrame(2); }
  bool interrupting = true;
  client.setInterruptCheck([&] {
    if (interrupting) throw CallerLeft();
  });
  EXPECT_THROW(GetParam().request(client), CallerLeft);
  interrupting = false;
  expectInStep(client);
}

INSTANTIATE_TEST_SUITE_P(
    EachWait, WaitEndedByTheCaller,
    ::testing::Values(
        Interrupted{"CheckedScriptThatSleeps",
                    [](nkPeerClient& c) { c.runPythonChecked("import time\ntime.sleep(0.5)"); }},
        Interrupted{"QueryBehindASleepingScript",
                    [](nkPeerClient& c) {
                      c.runPython("import time\ntime.sleep(0.5)");
                      c.hasScene();
                    }},
        Interrupted{"SharedFrameBehindASleepingScript",
                    [](nkPeerClient& c) {
                      c.runPython("import time\ntime.sleep(0.5)");
                      // Takes the frame owed from before the script and asks for one behind it.
                      { const nkFrameView view = c.sharedFrame(2); }
                      c.sharedFrame(1);
                    }},
        Interrupted{"ScriptSentWhileTheQueueIsFull",
                    [](nkPeerClient& c) {
                      c.runPython("import time\ntime.sleep(0.5)");
                      // Three times what the host's queue holds: the send waits for room.
                      c.runPython("x = 1\n#" + std::string(3 << 20, '#'));
                    }},
        Interrupted{"FrameWhoseBufferIsRefused",
                    [](nkPeerClient& c) {
                      c.renderImageInto([](std::int32_t, std::int32_t) -> std::uint8_t* { throw CallerLeft(); });
                    }}),
    [](const auto& info) { return std::string(info.param.label); });

// A checked script's wait that the caller cuts short keeps its outcome owed: the same
// call waits on for it, or the next request skips it when it comes.
class CheckedScriptCutShort : public ::testing::Test {
 protected:
  CheckedScriptCutShort() : host(nkTestName("cut")), client(host.pipeName(), kTimeout) {
    client.runPython(kFrameScript);
    // In step, so that the check can cut only the script's own wait.
    EXPECT_FALSE(client.hasScene());
    client.setInterruptCheck([this] {
      if (cuts == 0) return;
      --cuts;
      throw CallerLeft();
    });
  }

  void cutOnce(const std::string& script) {
    cuts = 1;
    EXPECT_THROW(client.runPythonChecked(script), CallerLeft);
    EXPECT_EQ(cuts, 0) << "the check ran and cut the wait";
  }

  nkHostProcess host;
  nkPeerClient client;
  int cuts = 0;
};

TEST_F(CheckedScriptCutShort, WaitsOnForItsOutcome) {
  EXPECT_EQ(client.cutScript(), nkPeerClient::CutScript::None);
  cutOnce("import time\ntime.sleep(0.3)\nprint('slept')\nresult = 7");
  ASSERT_EQ(client.cutScript(), nkPeerClient::CutScript::Owed);
  const nkpipe::nkScriptOutput output = client.awaitCutScript();
  EXPECT_EQ(output.result, "7");
  EXPECT_EQ(output.out, "slept\n");
  EXPECT_EQ(client.cutScript(), nkPeerClient::CutScript::None);
  expectInStep(client);
}

TEST_F(CheckedScriptCutShort, IsSkippedByAnotherRequest) {
  cutOnce("import time\ntime.sleep(0.3)\nresult = 7");
  EXPECT_FALSE(client.hasScene());
  EXPECT_EQ(client.cutScript(), nkPeerClient::CutScript::Lost);
  const auto refused = peerErrorOf([&] { client.awaitCutScript(); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), Kind::BadArgument);
  expectInStep(client);
}

// With every slot held, the request sent ahead is refused; once the views are released
// that refusal is stale, and the next frame is lent rather than refused with it.
TEST(RequestSequences, RefusalOfARequestSentAheadIsNotTheAnswerAfterTheViewsWentBack) {
  nkHostProcess host(nkTestName("sequence"));
  nkPeerClient client(host.pipeName(), kTimeout);
  client.runPython(kFrameScript);
  {
    std::vector<nkFrameView> held;
    for (int i = 0; i < 3; ++i) held.push_back(client.sharedFrame(2));
  }
  EXPECT_EQ(nkPixelsOf(client.sharedFrame(2)), pattern());
  expectInStep(client);
}

// A view given back while the held host's queue is full, with no timeout set: its
// release cannot wait there for room, since it runs in the view's destructor. It
// returns within its short bound and goes ahead of the next request once the host is
// free, so every slot can be held again.
TEST(RequestSequences, ViewGivenBackIntoAFullQueueReturnsAndItsReleaseGoesWithTheNextRequest) {
  nkHostProcess host(nkTestName("release"));
  nkPeerClient client(host.pipeName(), 0ms);
  client.runPython(kFrameScript);
  auto view = std::make_unique<nkFrameView>(client.sharedFrame());
  host.hold(client);
  // Three times what the host's queue holds, cut off once the queue is full.
  bool cut = true;
  client.setInterruptCheck([&] {
    if (cut) throw CallerLeft();
  });
  EXPECT_THROW(client.runPython("#" + std::string(3 << 20, '#')), CallerLeft);
  cut = false;

  std::future<void> released = std::async(std::launch::async, [&] { view.reset(); });
  const bool returned = released.wait_for(kTimeout) == std::future_status::ready;
  host.release();
  released.wait();
  EXPECT_TRUE(returned) << "the view's release waited for room in the held host's queue";
  client.setTimeout(kTimeout);
  expectInStep(client);
}

// Six threads share one client behind a lock of their own, each mixing the requests
// that leave a frame in flight with the others: every request is answered, none waits
// out its timeout.
TEST(RequestSequences, SixThreadsSharingOneClientAreAllAnswered) {
  nkHostProcess host(nkTestName("sequence"));
  nkPeerClient client(host.pipeName(), kTimeout);
  client.runPython(kFrameScript);
  std::mutex lock;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  std::vector<std::string> failures(kThreads);
  std::vector<int> answered(kThreads, 0);
  const std::function<void(nkPeerClient&)> requests[] = {
      [](nkPeerClient& c) { const nkFrameView view = c.sharedFrame(2); },
      [](nkPeerClient& c) { c.runPythonChecked("x = 1"); },
      [](nkPeerClient& c) { c.renderImage(); },
      [](nkPeerClient& c) { c.sharedFrame(1); },
      [](nkPeerClient& c) { c.hasScene(); },
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int round = 0; round < kRounds; ++round) {
          const std::lock_guard<std::mutex> hold(lock);
          requests[(t + round) % std::size(requests)](client);
          ++answered[t];
        }
      } catch (const std::exception& error) {
        failures[t] = error.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
    EXPECT_EQ(answered[t], kRounds) << "thread " << t;
  }
  expectInStep(client);
}

}  // namespace
