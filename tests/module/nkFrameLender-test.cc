// The module's shared frames as a peer sees them on the wire: the host is this
// process with the module loaded, the peer a forked process sending raw messages.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nkFrameSegment.h"
#include "nkHeldSegments.h"
#include "nkHostStandIn.h"
#include "nkModuleHarness.h"
#include "nkPipeExtensions.h"
#include "nkPipeProtocol.h"
#include "nkSharedFrames.h"
#include "nkTestName.h"

namespace {

constexpr std::uint64_t kToken = 0x1234567890abcdefu;

// The segments this process's host holds now.
std::size_t segmentsOfThisProcess() { return nkSegmentsHeldBy(::getpid()).size(); }

std::string patternText(std::int32_t width, std::int32_t height, std::uint64_t phase) {
  std::string pixels(static_cast<std::size_t>(width) * height * 4, '\0');
  nkHostStandIn::fillFrame(reinterpret_cast<std::uint8_t*>(pixels.data()), width, height, phase);
  return pixels;
}

class nkFrameLenderTest : public nkModuleWithPeer {
 protected:
  void SetUp() override {
    nkHostStandIn::setRenderWidget(true);
    nkHostStandIn::setControllerRunning(false);
    nkHostStandIn::setFrameSize(64, 32);
    nkHostStandIn::setFramePhase(5);
    openEnds();
  }

  // Sends the message, lets the host handle it and returns the replies it expected.
  std::vector<nkEndMessage> exchange(const std::string& key, const std::string& value, std::size_t replies) {
    peer.send(key, value);
    return updateUntilReplied(replies);
  }

  nkFrameGrant lend() {
    const auto replies = exchange(std::string(kFrameRequestKey), nkEncode(nkFrameRequest{kToken}), 1);
    EXPECT_EQ(replies.at(0).key, kFrameGrantKey);
    const auto grant = nkDecodeFrameGrant(replies.at(0).value);
    EXPECT_TRUE(grant);
    return grant.value_or(nkFrameGrant{});
  }

  std::string refusalReason() {
    const auto replies = exchange(std::string(kFrameRequestKey), nkEncode(nkFrameRequest{kToken}), 1);
    EXPECT_EQ(replies.at(0).key, kFrameRefusedKey);
    const auto refusal = nkDecodeFrameRefusal(replies.at(0).value);
    return refusal ? refusal->reason : "(no refusal)";
  }

  // A message the host must answer with nothing: the next query's answer is the
  // first thing that comes back.
  void sendUnanswered(const std::string& key, const std::string& value) {
    peer.send(key, value);
    host->update();
    const auto replies = exchange(std::string(kHasSceneKey), "", 1);
    EXPECT_EQ(replies.at(0).key, kHasSceneKey);
    EXPECT_EQ(peer.pending(), 0u);
  }
};

TEST_F(nkFrameLenderTest, ForgedStaleAndDuplicateReleasesChangeNothing) {
  const nkFrameGrant grants[] = {lend(), lend(), lend()};
  ASSERT_EQ(refusalReason(), kFrameBusyReason);
  const nkFrameGrant& lent = grants[1];
  const std::function<void(nkFrameRelease&)> forgeries[] = {
      [](nkFrameRelease& release) { release.peerToken ^= 1; },
      [](nkFrameRelease& release) { release.segmentId += 1; },
      [](nkFrameRelease& release) { release.slot = 3; },
      [](nkFrameRelease& release) { release.slot = std::numeric_limits<std::uint32_t>::max(); },
      [](nkFrameRelease& release) { release.sequence -= 1; },
      [](nkFrameRelease& release) { release.sequence += 1; },
  };
  for (const auto& forge : forgeries) {
    nkFrameRelease release{kToken, lent.segmentId, lent.slot, lent.sequence};
    forge(release);
    sendUnanswered(std::string(kFrameReleaseKey), nkEncode(release));
  }
  // A release of the wrong length is not read at all.
  sendUnanswered(std::string(kFrameReleaseKey), nkEncode(nkFrameRelease{kToken, lent.segmentId, lent.slot, lent.sequence}) + "x");
  EXPECT_EQ(refusalReason(), kFrameBusyReason);

  const nkFrameSegment view = nkFrameSegment::openReadOnly(lent.segmentId);
  for (const nkFrameGrant& grant : grants) EXPECT_TRUE(view.header().slots[grant.slot].lent) << grant.slot;

  sendUnanswered(std::string(kFrameReleaseKey), nkEncode(nkFrameRelease{kToken, lent.segmentId, lent.slot, lent.sequence}));
  EXPECT_FALSE(view.header().slots[lent.slot].lent);
  nkHostStandIn::setFramePhase(9);
  const nkFrameGrant again = lend();
  EXPECT_EQ(again.slot, lent.slot);
  EXPECT_EQ(again.sequence, grants[2].sequence + 1);
  const std::uint8_t* pixels = view.slot(again.slot);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pixels), view.header().slotBytes), patternText(64, 32, 9));

  // The release of the slot's earlier loan is stale now.
  sendUnanswered(std::string(kFrameReleaseKey), nkEncode(nkFrameRelease{kToken, lent.segmentId, lent.slot, lent.sequence}));
  EXPECT_EQ(refusalReason(), kFrameBusyReason);
  for (const nkFrameGrant& grant : grants)
    EXPECT_EQ(patternText(64, 32, grant.slot == lent.slot ? 9 : 5),
              std::string(reinterpret_cast<const char*>(view.slot(grant.slot)), view.header().slotBytes));
}

// The segments of earlier sizes go too: the peer they were lent to is gone.
TEST_F(nkFrameLenderTest, AnotherPeerTokenTakesEverySlotBack) {
  lend();
  nkHostStandIn::setFrameSize(16, 8);
  lend();
  lend();
  lend();
  ASSERT_EQ(segmentsOfThisProcess(), 2u);
  const auto replies = exchange(std::string(kFrameRequestKey), nkEncode(nkFrameRequest{kToken + 1}), 1);
  ASSERT_EQ(replies.at(0).key, kFrameGrantKey);
  EXPECT_EQ(nkDecodeFrameGrant(replies.at(0).value)->peerToken, kToken + 1);
  EXPECT_EQ(segmentsOfThisProcess(), 1u);
}

// The reason is the plain request's where it fails, so both paths name one cause.
TEST_F(nkFrameLenderTest, HostWithoutAFrameRefusesWithNoFrameAndWhy) {
  struct Case {
    bool widget;
    std::int32_t width;
    std::int32_t height;
    const char* why;
  };
  const Case cases[] = {
      {false, 64, 32, "the host has no render widget"},
      {true, 0, 32, "the render widget's size is 0x32"},
      {true, 64, 0, "the render widget's size is 64x0"},
      {true, 23171, 23170, "the render widget's size is beyond what a frame can hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    nkHostStandIn::setRenderWidget(c.widget);
    nkHostStandIn::setFrameSize(c.width, c.height);
    const std::string reason = refusalReason();
    EXPECT_EQ(reason, nkNoFrameRefusal(c.why));
    EXPECT_EQ(nkNoFrameCause(reason), std::optional<std::string_view>(c.why));
  }
  EXPECT_EQ(segmentsOfThisProcess(), 0u);
}

TEST_F(nkFrameLenderTest, MalformedAndUnknownExtensionMessagesGetNoReply) {
  sendUnanswered(std::string(kFrameRequestKey), "");
  sendUnanswered(std::string(kFrameRequestKey), nkEncode(nkFrameRequest{kToken}) + "x");
  sendUnanswered(std::string(kExtensionPrefix) + "noSuchThing", "");
  sendUnanswered(std::string(kFrameGrantKey), nkEncode(nkFrameGrant{}));
  EXPECT_EQ(segmentsOfThisProcess(), 0u);
}

// A peer that knows only the wire: its frame comes as the size text and the pixels, and
// nothing else, no segment included, comes of it; so also after shared frames.
TEST_F(nkFrameLenderTest, WireOnlyPeerGetsThePlainFrameAndNothingElse) {
  auto plainFrame = [&] {
    const auto replies = exchange(std::string(kRenderImageKey), "", 2);
    EXPECT_EQ(replies.at(0).key, kImageInfoKey);
    EXPECT_EQ(replies.at(0).value, nkFrameSizeText({64, 32}));
    EXPECT_EQ(replies.at(1).key, kImageKey);
    EXPECT_EQ(replies.at(1).value, patternText(64, 32, 5));
    host->update();
    EXPECT_EQ(peer.pending(), 0u);
  };
  plainFrame();
  EXPECT_EQ(segmentsOfThisProcess(), 0u);
  // The first frame lent; the host's second capture, the plain one counted too.
  const nkFrameGrant grant = lend();
  EXPECT_EQ(grant.sequence, 1u);
  EXPECT_EQ(grant.frameCounter, 2u);
  plainFrame();
  ASSERT_TRUE(nkSharedObjectExists(nkFrameSegment::nameFor(grant.segmentId)));
  host->close();
  EXPECT_EQ(segmentsOfThisProcess(), 0u);
  EXPECT_FALSE(nkSharedObjectExists(nkFrameSegment::nameFor(grant.segmentId))) << "closing the end removes its segment";
}

}  // namespace
