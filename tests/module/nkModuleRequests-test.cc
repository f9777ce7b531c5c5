#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nkHostStandIn.h"
#include "nkModuleHarness.h"
#include "nkPipeExtensions.h"
#include "nkPipeProtocol.h"
#include "nkPipeObjects.h"
#include "nkStandInFrame.h"
#include "nkTestName.h"

using Probe = nkMessagePipeInterfaceImplProbe;

namespace {

// The index of the first byte where two frames differ, or their common length.
std::size_t firstDifference(const std::string& received, const std::vector<std::uint8_t>& expected) {
  // Bytes past the shorter frame are not compared, so a received frame longer than the expected
  // one also gives expected.size(). Equal lengths need a check of their own.
  const std::size_t common = std::min(received.size(), expected.size());
  for (std::size_t i = 0; i < common; ++i) {
    // Where char is signed, a byte of 255 would widen to -1 without the cast and differ from the
    // 255 in the expected frame.
    if (static_cast<std::uint8_t>(received[i]) != expected[i]) return i;
  }
  return common;
}

// What the module answers to each request that update takes from the pipe. The host
// (this process, with the module loaded) and a peer (a forked process) are on the two
// ends of one pipe. The host opened first, so it reads queue N_1.
class nkModuleRequests : public nkModuleWithPeer {
 protected:
  void SetUp() override {
    // The text is copied into a std::string, since the pointer need not stay valid after the call.
    // The copy ends at the first zero byte, as the argument is a C string.
    nkHostStandIn::installScriptRunner([this](const char* text) {
      scripts.emplace_back(text);
      return false;
    });
    nkHostStandIn::setSceneLoaded(false);
    nkHostStandIn::setControllerRunning(false);
    nkHostStandIn::setRenderWidget(true);
    nkHostStandIn::setFrameSize(640, 480);
    nkHostStandIn::setFramePhase(0);
    openEnds();
  }

  // The runner from SetUp captures this fixture, so it has to go before the fixture does; a script
  // run later would write into a destroyed vector.
  void TearDown() override { nkHostStandIn::installScriptRunner(nullptr); }

  // One update while the peer waits for `count` whole replies: replies that fit the
  // room in the queue go out whole in it, however the reader keeps pace.
  std::vector<nkEndMessage> updateExpecting(std::size_t count) {
    // The peer is already receiving when the update sends. Nothing drives the host on after this
    // one update, so a reply that needs several would leave get() waiting; updateUntilReplied is
    // for those.
    auto pendingReplies = peer.startReceiveCounting(count);
    host->update();
    return pendingReplies.get();
  }

  // Requests a frame and returns its two replies.
  std::vector<nkEndMessage> requestFrame(const std::string& value = "") {
    // Waits for two messages, the size and the pixels. A request that the host drops or refuses
    // must not come through here, as the second reply would not arrive; such tests call update
    // themselves.
    peer.send(kRenderImageKey, value);
    return updateUntilReplied(2);
  }

  // Looks at the queue object itself and not through the host's end, so the count can still be
  // read after the host has closed.
  std::uint64_t waitingAtHost() const { return waitingChunks(nkPipeObjectsOf(name).firstQueue); }
  // Refers to the module's own buffer, so data() and capacity() can be compared across updates. A
  // test that needs the old contents must copy them before the next request.
  const std::vector<std::uint8_t>& imageBuffer() const { return Probe::imageBuffer(*host); }

  std::vector<std::string> scripts;
};

TEST_F(nkModuleRequests, UpdateWithNothingWaitingSendsNothing) {
  host->update();
  host->update();
  EXPECT_EQ(peer.pending(), 0u);
  EXPECT_TRUE(scripts.empty());
}

TEST_F(nkModuleRequests, UpdateAfterCloseLeavesTheMessageWaiting) {
  peer.send(kHasSceneKey, "");
  host->close();
  // The request was queued before the close, so an update that still read the pipe would find it.
  host->update();
  // The peer's end keeps the objects, and with them the unread request.
  EXPECT_EQ(waitingAtHost(), 1u);
  EXPECT_EQ(peer.pending(), 0u);
}

TEST_F(nkModuleRequests, QueriesAreAnsweredOnePerUpdateInTheOrderSent) {
  peer.send(kHasSceneKey, "");
  peer.send(kIsRunningKey, "");
  // Both requests must be in the queue before the first update; otherwise the count of 1 after it
  // would not show that an update stops after one answer.
  ASSERT_EQ(waitingAtHost(), 2u);

  auto first = updateExpecting(1);
  EXPECT_EQ(first[0].key, kHasSceneKey);
  EXPECT_EQ(first[0].value, kFalseValue);
  EXPECT_EQ(waitingAtHost(), 1u);
  EXPECT_EQ(peer.pending(), 0u);

  auto second = updateExpecting(1);
  EXPECT_EQ(second[0].key, kIsRunningKey);
  EXPECT_EQ(second[0].value, kFalseValue);
  EXPECT_EQ(waitingAtHost(), 0u);

  host->update();
  EXPECT_EQ(peer.pending(), 0u);
}

struct QueryCase {
  const char* key;
  bool sceneLoaded;
  bool controllerRunning;
  const char* value;  // the request's value, which must not matter
  const char* expected;
};

TEST_F(nkModuleRequests, QueriesReportTheSceneAndTheController) {
  // The scene and the controller have opposite states in every case, so an answer taken from the
  // wrong one of the two shows as the wrong value.
  const QueryCase cases[] = {
      {kHasSceneKey, false, true, "", kFalseValue},
      {kHasSceneKey, true, false, "", kTrueValue},
      {kHasSceneKey, true, false, kFalseValue, kTrueValue},
      {kIsRunningKey, true, false, "", kFalseValue},
      {kIsRunningKey, false, true, "", kTrueValue},
      {kIsRunningKey, false, true, kFalseValue, kTrueValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " scene=" + std::to_string(c.sceneLoaded) +
                 " running=" + std::to_string(c.controllerRunning));
    nkHostStandIn::setSceneLoaded(c.sceneLoaded);
    nkHostStandIn::setControllerRunning(c.controllerRunning);
    peer.send(c.key, c.value);
    const auto replies = updateExpecting(1);
    EXPECT_EQ(replies[0].key, c.key);
    EXPECT_EQ(replies[0].value, c.expected);
    EXPECT_EQ(replies[0].chunks, 1u);
    EXPECT_EQ(peer.pending(), 0u);
  }
}

TEST_F(nkModuleRequests, KeysThatOnlyResembleACommandAreDroppedWithoutReply) {
  nkHostStandIn::setSceneLoaded(true);
  // Near misses in case, spacing and length, then the empty key and two keys that belong to
  // replies. The explicit length of 12 keeps the zero byte after the 11 letters of renderImage; a
  // comparison as C strings would take that key for the real command.
  const std::string keys[] = {
      "HasScene", "hasScene ", " hasScene", "hasScen", "isrunning", "isRunning!", "render", "renderimage",
      "renderImage ", std::string("renderImage\0", 12), "Python", "pytho", "pythonx", "", kImageInfoKey, kImageKey,
  };
  for (const auto& key : keys) {
    SCOPED_TRACE("key \"" + key + "\" of " + std::to_string(key.size()) + " bytes");
    peer.send(key, "print(1)");
    ASSERT_EQ(waitingAtHost(), 1u);
    host->update();
    // A dropped request still has to leave the queue, or it would stand in the way of the requests
    // behind it.
    EXPECT_EQ(waitingAtHost(), 0u);
    EXPECT_EQ(peer.pending(), 0u);
  }
  EXPECT_TRUE(scripts.empty());
  // The pipe still answers afterwards.
  peer.send(kHasSceneKey, "");
  EXPECT_EQ(updateExpecting(1)[0].value, kTrueValue);
}

struct ScriptCase {
  const char* label;
  std::string value;
  std::string expected;
};

TEST_F(nkModuleRequests, PythonHandsTheRunnerTheTextBeforeAnyZeroByteAndSendsNothing) {
  // The lengths are given so that the zero bytes survive: 5 + 1 + 5 = 11 bytes, of which the
  // runner sees the first 5, and 1 + 5 = 6 bytes, of which it sees none. An empty text still
  // counts as one call of the runner.
  const ScriptCase cases[] = {
      {"plain", "print('hello')", "print('hello')"},
      {"zero byte", std::string("a = 1\0b = 2", 11), "a = 1"},
      {"leading zero byte", std::string("\0a = 1", 6), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    scripts.clear();
    peer.send(kPythonKey, c.value);
    host->update();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], c.expected);
    EXPECT_EQ(peer.pending(), 0u);
  }
}

TEST_F(nkModuleRequests, PythonSentInPartsGoesOnWhereItLeftOffAndRunsOnceWhole) {
  // At least three queue messages of text, so the first chunk cannot hold it all and the host has
  // to keep a half-received request between updates.
  std::string script;
  while (script.size() < 3 * kQueueMessageSize) script += "x = x + 1\n";
  peer.sendFirstChunk(kPythonKey, script);
  ASSERT_EQ(waitingAtHost(), 1u);
  // Each update takes what has come and returns without the rest.
  host->update();
  EXPECT_EQ(waitingAtHost(), 0u);
  host->update();
  EXPECT_TRUE(scripts.empty());
  // get() returns once the peer has sent the rest, so the single update that follows finds
  // everything it needs.
  peer.startSendRest().get();
  host->update();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], script);
}

// Each update leaves what it did for the host to read: nothing, an answer, a request
// or reply part-way (moved, or waiting for the peer), or a request it gave up on, with
// the report line in the host's sink.
TEST_F(nkModuleRequests, UpdateTellsWhatItDid) {
  using Kind = nkMessagePipeInterface::UpdateOutcome::Kind;
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it must be taken off the host before this test
  // returns.
  host->setReportSink([&](const std::string& line) { lines.push_back(line); });
  host->update();
  EXPECT_EQ(host->lastUpdate().kind, Kind::Idle);
  peer.send(kHasSceneKey, "");
  EXPECT_EQ(updateExpecting(1).size(), 1u);
  EXPECT_EQ(host->lastUpdate().kind, Kind::Answered);
  // A key that selects nothing is answered by being dropped.
  peer.send("HasScene", "");
  host->update();
  EXPECT_EQ(host->lastUpdate().kind, Kind::Answered);
  EXPECT_EQ(peer.pending(), 0u);

  // A message whose rest has not come: taken part-way, then waited for, then given up
  // at the stall limit.
  peer.sendFirstChunk(kPythonKey, std::string(3 * kQueueMessageSize, 'x'));
  host->update();
  // The first update took a chunk and so made progress; the next finds the queue empty and moves
  // nothing, which is what separates InProgress from WaitingForPeer.
  EXPECT_EQ(host->lastUpdate().kind, Kind::InProgress);
  host->update();
  EXPECT_EQ(host->lastUpdate().kind, Kind::WaitingForPeer);
  // Shortened only after both checks above, so that a slow machine cannot run into the limit
  // before the waiting state has been seen.
  host->setStallLimit(std::chrono::milliseconds(50));
  // Bounds this loop and the later one: a host that stays in the same state makes the following
  // check fail instead of hanging the test.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (host->lastUpdate().kind == Kind::WaitingForPeer && std::chrono::steady_clock::now() < giveUp) host->update();
  // The unread frame below has to stay in the waiting state until the host closes, which the 50 ms
  // limit could cut short.
  host->setStallLimit(nkMessagePipeInterface::kDefaultStallLimit);
  EXPECT_EQ(host->lastUpdate().kind, Kind::RequestFailed);
  const std::string stalled = "a message from the peer abandoned: the peer made no progress for 50 ms (the stall limit)";
  EXPECT_EQ(host->lastUpdate().reason, stalled);
  EXPECT_TRUE(scripts.empty());

  // A frame of more chunks than the queue holds, which the peer does not read, given
  // up when the host closes its end.
  peer.send(kRenderImageKey, "");
  host->update();
  EXPECT_EQ(host->lastUpdate().kind, Kind::InProgress);
  // Until the queue is full, which one update does unless the machine is slow.
  while (host->lastUpdate().kind == Kind::InProgress && std::chrono::steady_clock::now() < giveUp) host->update();
  EXPECT_EQ(host->lastUpdate().kind, Kind::WaitingForPeer);
  host->close();
  // The reason kept in lastUpdate lacks the pipe's name, which the report line carries, so only
  // the tail from "the peer made" is reused. Comparing the whole vector also shows that the idle
  // and answered updates, and the dropped key, reported nothing. The second line names "image", as
  // the size message had already gone out.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "nkMessagePipeInterfaceImpl: a message from the peer on pipe " + name + " abandoned: " +
                           stalled.substr(stalled.find("the peer made")),
                       "nkMessagePipeInterfaceImpl: the reply \"image\" on pipe " + name +
                           " abandoned: the host closed its end"}));
  host->update();
  EXPECT_EQ(host->lastUpdate().kind, Kind::Idle);
  host->setReportSink({});
}

TEST_F(nkModuleRequests, FrameTravelsAsImageInfoThenTheExactPixels) {
  // Differs from the 0 set in SetUp, so the expected pixels depend on the phase that the test has
  // chosen.
  nkHostStandIn::setFramePhase(41);
  const auto replies = requestFrame();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].key, kImageInfoKey);
  EXPECT_EQ(replies[0].value, nkFrameSizeText({640, 480}));
  EXPECT_EQ(replies[0].chunks, 1u);
  EXPECT_EQ(replies[1].key, kImageKey);
  // 640 x 480 pixels of 4 bytes each.
  ASSERT_EQ(replies[1].value.size(), 1228800u);
  EXPECT_EQ(replies[1].chunks, 301u);
  const auto expected = nkStandInFrame(640, 480, 41);
  EXPECT_EQ(firstDifference(replies[1].value, expected), expected.size());
  EXPECT_EQ(imageBuffer().size(), 1228800u);
  // The capture wrote straight into the module's buffer, with no other buffer in between.
  EXPECT_EQ(nkHostStandIn::lastCaptureTarget(), imageBuffer().data());
  EXPECT_EQ(peer.pending(), 0u);
}

TEST_F(nkModuleRequests, SmallerFrameReusesTheStorageOfTheLargerOne) {
  // With the controller running, a capture moves the phase on by one: the first frame is phase 0,
  // the smaller one phase 1 and the last phase 2.
  nkHostStandIn::setControllerRunning(true);
  ASSERT_EQ(requestFrame()[1].value.size(), 1228800u);
  // Kept for comparing addresses and not for reading through; equal addresses and capacity below
  // show that no new storage was allocated.
  const std::uint8_t* storage = nkHostStandIn::lastCaptureTarget();
  const std::size_t capacity = imageBuffer().capacity();
  ASSERT_EQ(nkHostStandIn::framePhase(), 1u);

  nkHostStandIn::setFrameSize(320, 240);
  const auto replies = requestFrame();
  EXPECT_EQ(replies[0].value, nkFrameSizeText({320, 240}));
  // 320 x 240 x 4 bytes, a quarter of the first frame, so it fits in the storage already there.
  ASSERT_EQ(replies[1].value.size(), 307200u);
  const auto expected = nkStandInFrame(320, 240, 1);
  EXPECT_EQ(firstDifference(replies[1].value, expected), expected.size());
  EXPECT_EQ(nkHostStandIn::lastCaptureTarget(), storage);
  EXPECT_EQ(imageBuffer().data(), storage);
  EXPECT_EQ(imageBuffer().size(), 307200u);
  EXPECT_EQ(imageBuffer().capacity(), capacity);

  // A running host's next frame is the next phase.
  const auto next = requestFrame();
  EXPECT_NE(next[1].value, replies[1].value);
  const auto expectedNext = nkStandInFrame(320, 240, 2);
  EXPECT_EQ(firstDifference(next[1].value, expectedNext), expectedNext.size());
}

TEST_F(nkModuleRequests, FrameWithAValueIsAnsweredLikeOneWithout) {
  // The controller is stopped, so the phase stands still and both requests see the same 64 bytes
  // of pixels. The size in the second request's value must have no effect.
  nkHostStandIn::setFrameSize(8, 2);
  const auto plain = requestFrame();
  const auto withValue = requestFrame("1920x1080");
  ASSERT_EQ(plain.size(), 2u);
  ASSERT_EQ(withValue.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(withValue[i].key, plain[i].key);
    EXPECT_EQ(withValue[i].value, plain[i].value);
  }
  EXPECT_EQ(withValue[0].value, nkFrameSizeText({8, 2}));
}

struct EmptyFrameCase {
  std::int32_t width;
  std::int32_t height;
  std::string info;
};

TEST_F(nkModuleRequests, FrameWithoutPixelsSendsItsSizeAndAnEmptyImage) {
  // A side of zero is a valid size of 0 bytes: both replies still go out and the buffer becomes
  // empty. Negative sides are refused instead, as a later test shows.
  const EmptyFrameCase cases[] = {
      {0, 480, nkFrameSizeText({0, 480})}, {640, 0, nkFrameSizeText({640, 0})}, {0, 0, nkFrameSizeText({0, 0})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    nkHostStandIn::setFrameSize(c.width, c.height);
    const auto replies = requestFrame();
    EXPECT_EQ(replies[0].key, kImageInfoKey);
    EXPECT_EQ(replies[0].value, c.info);
    EXPECT_EQ(replies[1].key, kImageKey);
    EXPECT_TRUE(replies[1].value.empty());
    EXPECT_EQ(replies[1].chunks, 1u);
    EXPECT_TRUE(imageBuffer().empty());
  }
}

TEST_F(nkModuleRequests, FrameWithoutRenderWidgetSendsNothingAndKeepsTheBuffer) {
  // Makes the phase a witness: a capture would advance it, so an unchanged phase further down
  // means that none took place.
  nkHostStandIn::setControllerRunning(true);
  nkHostStandIn::setFrameSize(16, 4);
  requestFrame();
  // A copy, because imageBuffer() returns a reference that would follow later changes.
  const std::vector<std::uint8_t> kept = imageBuffer();
  const std::uint8_t* storage = imageBuffer().data();
  const std::uint64_t phase = nkHostStandIn::framePhase();

  nkHostStandIn::setRenderWidget(false);
  // Sent directly, since requestFrame would wait for two replies that do not come.
  peer.send(kRenderImageKey, "");
  host->update();
  EXPECT_EQ(waitingAtHost(), 0u);
  EXPECT_EQ(peer.pending(), 0u);
  EXPECT_EQ(imageBuffer(), kept);
  EXPECT_EQ(imageBuffer().data(), storage);
  EXPECT_EQ(nkHostStandIn::framePhase(), phase);
}

// A request of our peers' extensions and what the host answers, key and value.
struct ExtensionCase {
  const char* label;
  std::string key;
  std::function<void()> arrange;
  std::vector<std::pair<std::string, std::string>> replies;
};

TEST_F(nkModuleRequests, ExtensionRequestsAreAnsweredAlsoWhenTheyFail) {
  const std::string failed(kRequestFailedKey);
  // Under these keys a frame that cannot be made is answered with a reason, where the plain key
  // gets silence. The 2 x 1 frame is 2 x 1 x 4 = 8 bytes. An empty list of replies means that the
  // key selects nothing and is dropped.
  const ExtensionCase cases[] = {
      {"query", answeredRequestKey(kHasSceneKey), [] { nkHostStandIn::setSceneLoaded(true); },
       {{kHasSceneKey, kTrueValue}}},
      {"other query", answeredRequestKey(kIsRunningKey), [] {}, {{kIsRunningKey, kFalseValue}}},
      {"frame", answeredRequestKey(kRenderImageKey), [] { nkHostStandIn::setFrameSize(2, 1); },
       {{kImageInfoKey, "2x1x4"}, {kImageKey, std::string(reinterpret_cast<const char*>(nkStandInFrame(2, 1, 0).data()), 8)}}},
      {"frame without widget", answeredRequestKey(kRenderImageKey), [] { nkHostStandIn::setRenderWidget(false); },
       {{failed, "the host has no render widget"}}},
      {"frame beyond the limit", answeredRequestKey(kRenderImageKey), [] { nkHostStandIn::setFrameSize(65536, 8192); },
       {{failed, "the render widget's size is beyond what a frame can hold"}}},
      {"no such request", answeredRequestKey("render"), [] {}, {}},
      {"a script has no failure-reply form", answeredRequestKey(kPythonKey), [] {}, {}},
  };
  for (const ExtensionCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Undoes what an earlier case arranged, such as the missing widget, before this case makes its
    // own change. The controller is left alone because no case touches it.
    nkHostStandIn::setSceneLoaded(false);
    nkHostStandIn::setRenderWidget(true);
    nkHostStandIn::setFrameSize(640, 480);
    c.arrange();
    peer.send(c.key, "");
    const std::vector<nkEndMessage> replies = updateExpecting(c.replies.size());
    ASSERT_EQ(replies.size(), c.replies.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].key, c.replies[i].first);
      EXPECT_EQ(replies[i].value, c.replies[i].second);
    }
    EXPECT_EQ(peer.pending(), 0u);
  }
}

TEST_F(nkModuleRequests, FailingHostCallIsAnsweredAsFailedAndStillReachesTheHost) {
  // Takes the place of the recording runner from SetUp, so the exception starts inside the host's
  // own callback.
  nkHostStandIn::installScriptRunner([](const char*) -> bool { throw std::runtime_error("the host call failed"); });
  peer.send(std::string(kCheckedPythonKey), "x = 1");
  // updateExpecting cannot be used here: the exception would leave it before it collected the
  // reply. Receiving is started separately, so the reply can be read after the throw.
  auto pendingReplies = peer.startReceiveCounting(1);
  EXPECT_THROW(host->update(), std::runtime_error);
  const std::vector<nkEndMessage> replies = pendingReplies.get();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].key, kRequestFailedKey);
  EXPECT_EQ(replies[0].value, "the host call failed");
}

struct RefusedFrameCase {
  const char* label;
  std::int32_t width;
  std::int32_t height;
};

TEST_F(nkModuleRequests, FrameSizesBeyondTheByteCountAreRefusedWithoutCapture) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  nkHostStandIn::setControllerRunning(true);
  nkHostStandIn::setFrameSize(4, 4);
  requestFrame();
  const std::vector<std::uint8_t> kept = imageBuffer();
  const std::uint8_t* target = nkHostStandIn::lastCaptureTarget();
  const std::uint64_t phase = nkHostStandIn::framePhase();

  // Both negative sides give a positive product, and a zero width hides a negative height, so each
  // side needs its own check. 65536 x 8192 x 4 is 2147483648, one more than the largest int32.
  // 46341 x 46341 passes that limit before the factor 4, and the largest sides times 4 overflow a
  // signed 64-bit count.
  const RefusedFrameCase cases[] = {
      {"negative width", -1, 480},
      {"negative height", 640, -1},
      {"both negative", -640, -480},
      {"zero width, negative height", 0, -1},
      {"smallest width", kMin, 1},
      {"one pixel past the limit", 65536, 8192},
      {"past the limit by far", 46341, 46341},
      {"largest sides", kMax, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    nkHostStandIn::setFrameSize(c.width, c.height);
    peer.send(kRenderImageKey, "");
    host->update();
    EXPECT_EQ(waitingAtHost(), 0u);
    EXPECT_EQ(peer.pending(), 0u);
    // Contents, capture target and phase together show that the size is refused before the buffer
    // is resized or a capture begins.
    EXPECT_EQ(imageBuffer(), kept);
    EXPECT_EQ(nkHostStandIn::lastCaptureTarget(), target);
    EXPECT_EQ(nkHostStandIn::framePhase(), phase);
  }
}

}  // namespace
