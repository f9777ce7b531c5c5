// Shared frames between the demo host in a child process and peers of ours: frames
// read in place, slots lent and handed back, and what the host refuses.
#include <nkpipe/nkPeerClient.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nkFrameSegment.h"
#include "nkHeldSegments.h"
#include "nkPeerTestSupport.h"
#include "nkPipeProtocol.h"
#include "nkPrivateSharedMemory.h"
#include "nkStandInFrame.h"
#include "nkWireOnlyEnd.h"

using nkpipe::nkFrameView;
using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;

namespace {

using namespace std::chrono_literals;
using Kind = nkPeerError::Kind;

constexpr auto kPatientTimeout = 20s;

std::string frameScript(std::int32_t width, std::int32_t height, std::uint64_t phase, bool running) {
  return "import nkhost\nnkhost.set_frame_size(" + std::to_string(width) + ", " + std::to_string(height) +
         ")\nnkhost.set_frame_phase(" + std::to_string(phase) + ")\nnkhost." +
         (running ? "start_controller()" : "stop_controller()") + "\n";
}

class SharedFrames : public ::testing::Test {
 protected:
  SharedFrames() : host(nkTestName("frames")), client(host.pipeName(), kPatientTimeout) {}

  nkHostProcess host;
  nkPeerClient client;
};

TEST_F(SharedFrames, OurHostOffersThem) { EXPECT_TRUE(client.offersSharedFrames()); }

struct Size {
  std::int32_t width;
  std::int32_t height;
};

// Two requests in flight while the controller runs: every frame is the pattern of
// the phase its capture had, and the sequence grows by one from frame to frame.
TEST_F(SharedFrames, FramesAtEverySizeArriveInOrderAndByteExactWithTwoInFlight) {
  constexpr Size kSizes[] = {{640, 480}, {1, 1}, {333, 17}, {1920, 1080}, {4, 2160}};
  std::uint64_t lastSequence = 0;
  for (const Size size : kSizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    constexpr std::uint64_t kStartPhase = 250;
    client.runPython(frameScript(size.width, size.height, kStartPhase, true));
    std::uint64_t firstCounter = 0;
    for (int i = 0; i < 12; ++i) {
      const nkFrameView view = client.sharedFrame(2);
      ASSERT_EQ(view.width(), size.width);
      ASSERT_EQ(view.height(), size.height);
      if (i == 0) firstCounter = view.frameCounter();
      EXPECT_EQ(view.frameCounter(), firstCounter + static_cast<std::uint64_t>(i));
      if (lastSequence != 0) {
        EXPECT_EQ(view.sequence(), lastSequence + 1);
      }
      lastSequence = view.sequence();
      ASSERT_EQ(nkPixelsOf(view), nkStandInFrame(size.width, size.height, kStartPhase + static_cast<std::uint64_t>(i)))
          << "frame " << i;
    }
    // The request still in flight is answered and its slot handed back before this.
    client.runPython("import nkhost\nnkhost.stop_controller()\n");
    EXPECT_FALSE(client.isRunning());
    lastSequence = 0;
  }
}

TEST_F(SharedFrames, SizeChangeMakesANewSegmentBesideTheOldWhileAFrameOfItIsHeld) {
  client.runPython(frameScript(64, 48, 7, false));
  nkFrameView small = client.sharedFrame();
  const std::vector<std::string> first = nkSegmentsHeldBy(host.pid());
  ASSERT_EQ(first.size(), 1u);
  client.runPython(frameScript(80, 30, 9, false));
  const nkFrameView other = client.sharedFrame();
  EXPECT_EQ(other.width(), 80);
  EXPECT_EQ(nkPixelsOf(other), nkStandInFrame(80, 30, 9));
  EXPECT_TRUE(nkSharedObjectExists(first[0])) << "the old segment stays while a slot of it is lent";
  EXPECT_EQ(nkSegmentsHeldBy(host.pid()).size(), 2u);
  EXPECT_EQ(nkPixelsOf(small), nkStandInFrame(64, 48, 7)) << "the old frame is still mapped and unchanged";
  small.release();
  EXPECT_FALSE(client.isRunning());  // answered after the release was taken
  EXPECT_FALSE(nkSharedObjectExists(first[0])) << "the old segment goes with its last lent slot";
  const std::vector<std::string> now = nkSegmentsHeldBy(host.pid());
  EXPECT_EQ(now.size(), 1u);
  EXPECT_NE(now, first);
}

TEST_F(SharedFrames, EverySlotLentIsBusyUntilAViewGoes) {
  client.runPython(frameScript(32, 16, 0, false));
  std::vector<nkFrameView> held;
  for (int i = 0; i < 3; ++i) held.push_back(client.sharedFrame());
  const auto busy = peerErrorOf([&] { client.sharedFrame(); });
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->kind(), Kind::AllSlotsLent) << busy->what();
  const std::uint64_t freed = held[1].sequence();
  held[1].release();
  EXPECT_TRUE(held[1].empty());
  const nkFrameView next = client.sharedFrame();
  EXPECT_GT(next.sequence(), freed);
  EXPECT_EQ(nkPixelsOf(next), nkStandInFrame(32, 16, 0));
  // The other frames were never written over.
  EXPECT_EQ(nkPixelsOf(held[0]), nkStandInFrame(32, 16, 0));
  EXPECT_EQ(nkPixelsOf(held[2]), nkStandInFrame(32, 16, 0));
}

// A view that keeps its pixels hands its slot back: the host lends that slot again and
// captures later frames into it, while the kept pixels, read by another thread
// throughout, stay those of their own frame at the same address.
TEST_F(SharedFrames, AViewThatKeepsItsPixelsGivesItsSlotBackAndNeverChanges) {
  constexpr std::int32_t kWidth = 320;
  constexpr std::int32_t kHeight = 240;
  client.runPython(frameScript(kWidth, kHeight, 11, false));
  nkFrameView kept = client.sharedFrame();
  const std::uint8_t* const where = kept.pixels();
  const std::vector<std::uint8_t> expected = nkStandInFrame(kWidth, kHeight, 11);
  ASSERT_EQ(nkPixelsOf(kept), expected);
  std::atomic<bool> done{false};
  std::atomic<int> passes{0};
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    while (!done) {
      if (std::memcmp(where, expected.data(), expected.size()) != 0) ++mismatches;
      ++passes;
    }
  });
  while (passes == 0) std::this_thread::yield();
  kept.releaseKeepingPixels();
  EXPECT_FALSE(kept.lent());
  EXPECT_FALSE(kept.empty());
  EXPECT_EQ(kept.pixels(), where);
  // Every slot is the host's again, the kept one's included, and shows each new frame.
  client.runPython(frameScript(kWidth, kHeight, 12, true));
  std::vector<nkFrameView> held;
  for (std::uint64_t phase = 12; phase < 15; ++phase) {
    held.push_back(client.sharedFrame());
    EXPECT_TRUE(held.back().lent());
    EXPECT_EQ(nkPixelsOf(held.back()), nkStandInFrame(kWidth, kHeight, phase)) << "phase " << phase;
  }
  const int passesBefore = passes;
  while (passes < passesBefore + 2) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(nkPixelsOf(kept), expected);
  kept.releaseKeepingPixels();  // once kept, nothing more
  kept.release();
  EXPECT_TRUE(kept.empty());
}

struct RequestCase {
  const char* label;
  std::function<void(nkPeerClient&)> request;  // checks its own answer
};

TEST_F(SharedFrames, PlainRequestsStillWorkBetweenSharedOnesAndTakeTheFrameStillOwed) {
  client.runPython(frameScript(40, 20, 3, false));
  const RequestCase cases[] = {
      {"a plain frame", [](nkPeerClient& c) { EXPECT_EQ(c.renderImage().pixels, nkStandInFrame(40, 20, 3)); }},
      {"a query", [](nkPeerClient& c) { EXPECT_FALSE(c.isRunning()); }},
      {"a checked script", [](nkPeerClient& c) { EXPECT_EQ(c.runPythonChecked("result = 7").value().result, "7"); }},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.label);
    { const nkFrameView view = client.sharedFrame(2); }
    c.request(client);
    // All three slots are free again: the frame owed to the second request was handed back.
    std::vector<nkFrameView> held;
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(held.push_back(client.sharedFrame())) << i;
  }
}

// A view moves with its slot, and one that outlives its client stays readable and
// hands nothing back when it goes; the next client takes every slot back.
TEST(SharedFrameView, MovesWithItsSlotAndOutlivesItsClient) {
  nkHostProcess host(nkTestName("frames"));
  auto client = std::make_unique<nkPeerClient>(host.pipeName(), kPatientTimeout);
  client->runPython(frameScript(24, 12, 4, false));
  nkFrameView view = client->sharedFrame();
  const std::uint64_t sequence = view.sequence();
  nkFrameView moved = std::move(view);
  EXPECT_TRUE(view.empty());
  EXPECT_EQ(view.pixels(), nullptr);
  EXPECT_EQ(moved.sequence(), sequence);
  nkPeerClient movedClient = std::move(*client);
  client.reset();
  nkFrameView second = movedClient.sharedFrame();
  EXPECT_EQ(second.sequence(), sequence + 1);
  { const nkPeerClient gone = std::move(movedClient); }
  EXPECT_EQ(nkPixelsOf(moved), nkStandInFrame(24, 12, 4));
  EXPECT_EQ(nkPixelsOf(second), nkStandInFrame(24, 12, 4));
  moved.release();
  EXPECT_TRUE(moved.empty());
  nkPeerClient next(host.pipeName(), kPatientTimeout);
  std::vector<nkFrameView> held;
  for (int i = 0; i < 3; ++i) held.push_back(next.sharedFrame());
  EXPECT_EQ(nkPixelsOf(held.back()), nkStandInFrame(24, 12, 4));
}

// A peer written from the wire format alone gets the plain frame, byte for byte, and
// nothing else: the next answer is its query's, and the host made no segment.
TEST(SharedFramesBesideAWireOnlyPeer, NothingOfThemReachesIt) {
  nkHostProcess host(nkTestName("frames"));
  nkWireOnlyEnd peer(host.pipeName());
  ASSERT_TRUE(peer.isSecondary());
  std::string key;
  std::string value;
  peer.send(std::string(kRenderImageKey));
  ASSERT_TRUE(peer.receive(key, value, 20000));
  EXPECT_EQ(key, kImageInfoKey);
  EXPECT_EQ(value, nkFrameSizeText({640, 480}));
  ASSERT_TRUE(peer.receive(key, value, 20000));
  EXPECT_EQ(key, kImageKey);
  const std::vector<std::uint8_t> expected = nkStandInFrame(640, 480, 0);
  EXPECT_TRUE(value == std::string(expected.begin(), expected.end()));
  peer.send(std::string(kHasSceneKey));
  ASSERT_TRUE(peer.receive(key, value, 20000));
  EXPECT_EQ(key, kHasSceneKey);
  EXPECT_EQ(nkSegmentsHeldBy(host.pid()), std::vector<std::string>{});
}

TEST(SharedFramesOfADeadPeer, AreTakenBackSoTheNextPeerGetsEverySlot) {
  nkHostProcess host(nkTestName("frames"));
  nkChildProcess peer([&host](nkParentLink& test) -> int {
    nkPeerClient dying(host.pipeName(), kPatientTimeout);
    dying.runPython(frameScript(16, 8, 0, false));
    std::vector<nkFrameView> held;
    for (int i = 0; i < 3; ++i) held.push_back(dying.sharedFrame());
    test.writeLine("held");
    for (;;) ::pause();
  });
  ASSERT_EQ(peer.answer(), "held") << "the first peer did not get its three frames";
  ASSERT_TRUE(peer.kill(SIGKILL).killedBy(SIGKILL));

  nkPeerClient next(host.pipeName(), kPatientTimeout);
  std::vector<nkFrameView> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(next.sharedFrame());
    EXPECT_EQ(nkPixelsOf(held.back()), nkStandInFrame(16, 8, 0));
  }
  const auto busy = peerErrorOf([&] { next.sharedFrame(); });
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->kind(), Kind::AllSlotsLent);
}

// A segment that cannot be had (here: a /dev/shm with room for the pipe but not for
// three 640x480 slots) costs a peer the fast path, never its frames; the host goes on
// and leaves nothing of the segment behind.
TEST(SharedFramesWithoutRoom, AreRefusedWithTheReasonAndFetchingFallsBackToThePlainFrame) {
  const std::string outcome = nkInPrivateSharedMemory("3m", [] {
    std::string failures;
    const auto expect = [&](bool holds, const std::string& what) {
      if (!holds) failures += what + "; ";
    };
    nkHostProcess host(nkTestName("frames"));
    nkPeerClient client(host.pipeName(), kPatientTimeout);
    expect(client.fetchFrame().pixels == nkStandInFrame(640, 480, 0), "the first fetched frame is not the pattern");
    expect(client.fetchFrame().pixels == nkStandInFrame(640, 480, 0), "the second fetched frame is not the pattern");
    const auto refused = peerErrorOf([&] { client.sharedFrame(); });
    expect(refused && refused->kind() == Kind::BadReply, "the shared frame was not refused as a bad reply");
    if (refused)
      expect(std::string(refused->what()).find(std::strerror(ENOSPC)) != std::string::npos,
             std::string("the refusal says ") + refused->what());
    for (const std::string& name : nkSharedObjectNames())
      expect(name.rfind(kFrameSegmentPrefix, 0) != 0, "left behind: " + name);
    client.runPython(frameScript(16, 8, 2, false));
    expect(nkPixelsOf(client.sharedFrame()) == nkStandInFrame(16, 8, 2), "a frame that fits is not lent");
    return failures;
  });
  if (outcome.rfind("skip ", 0) == 0) GTEST_SKIP() << "no mount namespace for a small /dev/shm: " << outcome;
  EXPECT_EQ(outcome, "");
}

}  // namespace
