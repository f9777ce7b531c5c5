// Shared frames in flight across size changes, between the demo host in a child
// process and peers in this one: a segment the host replaced stays until the last of
// its lent slots is handed back, so a grant that is mapped late still shows its frame.
#include <nkpipe/nkPeerClient.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nkFrameSegment.h"
#include "nkHeldSegments.h"
#include "nkMessagePipe.h"
#include "nkPeerTestSupport.h"
#include "nkPipeExtensions.h"
#include "nkPipeMessage.h"
#include "nkPipeProtocol.h"
#include "nkSharedFrames.h"
#include "nkStandInFrame.h"

using nkpipe::nkFrameView;
using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kToken = 0x5e9e47b1d0c0ffeeu;
constexpr std::uint32_t kPatienceMs = 20000;

struct Size {
  std::int32_t width;
  std::int32_t height;
};

// The sizes of the sequence that lost frames: each a segment of its own.
constexpr Size kSizes[] = {{29, 47}, {87, 158}, {109, 19}};

std::string sizeScript(Size size, std::uint64_t phase) {
  return "import nkhost\nnkhost.stop_controller()\nnkhost.set_frame_size(" + std::to_string(size.width) + ", " +
         std::to_string(size.height) + ")\nnkhost.set_frame_phase(" + std::to_string(phase) + ")\n";
}

// A peer of ours that speaks the shared-frame messages itself, so the test decides
// when a grant is mapped.
class RawPeer {
 public:
  explicit RawPeer(const std::string& pipeName) : end(pipeName, nkPipeRole::Peer) { end.attach(); }

  void send(std::string_view key, const std::string& value) {
    nkPipeMessage message(key, value);
    if (!end.send(message, kPatienceMs)) throw std::runtime_error("the host took no " + std::string(key));
  }

  // The answer to a frame request: a grant, or empty when the host refused it for
  // being busy.
  std::optional<nkFrameGrant> takeGrantUnlessBusy() {
    std::string key;
    std::string value;
    nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
    if (!end.receive(message, kPatienceMs)) throw std::runtime_error("no answer to a frame request");
    if (key == kFrameRefusedKey) {
      const auto refusal = nkDecodeFrameRefusal(value);
      if (refusal && refusal->reason == kFrameBusyReason) return std::nullopt;
    }
    const auto grant = nkDecodeFrameGrant(value);
    if (key != kFrameGrantKey || !grant) throw std::runtime_error("the host answered " + key + " " + value + ", not a grant");
    return grant;
  }
  nkFrameGrant takeGrant() {
    const auto grant = takeGrantUnlessBusy();
    if (!grant) throw std::runtime_error("the host refused a frame for being busy");
    return *grant;
  }

  // Returns once the host has handled everything sent before.
  void sync() {
    send(kHasSceneKey, "");
    std::string key;
    std::string value;
    nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
    if (!end.receive(message, kPatienceMs) || key != kHasSceneKey) throw std::runtime_error("no answer to hasScene");
  }

  void release(const nkFrameGrant& grant) {
    send(kFrameReleaseKey, nkEncode(nkFrameRelease{kToken, grant.segmentId, grant.slot, grant.sequence}));
  }

 private:
  nkMessagePipe end;
};

bool segmentExists(const nkFrameGrant& grant) {
  return nkSharedObjectExists(nkFrameSegment::nameFor(grant.segmentId));
}

// Two requests in flight at the first size, one at each later size; every grant is
// mapped only after the host has lent the last one, at the third size.
TEST(FrameSegmentLifetime, GrantsMappedAfterTwoSizeChangesShowTheirOwnFrames) {
  nkHostProcess host(nkTestName("lifetime"));
  RawPeer peer(host.pipeName());
  const std::string request = nkEncode(nkFrameRequest{kToken});
  struct Lent {
    nkFrameGrant grant;
    Size size;
    std::uint64_t phase;
  };
  std::vector<Lent> lent;
  std::uint64_t phase = 11;
  for (const Size size : kSizes) {
    peer.send(kPythonKey, sizeScript(size, ++phase));
    const int inFlight = lent.empty() ? 2 : 1;
    for (int i = 0; i < inFlight; ++i) peer.send(kFrameRequestKey, request);
    for (int i = 0; i < inFlight; ++i) lent.push_back({peer.takeGrant(), size, phase});
  }
  ASSERT_EQ(lent.size(), 4u);
  EXPECT_EQ(lent[0].grant.segmentId, lent[1].grant.segmentId);

  for (const Lent& frame : lent) {
    SCOPED_TRACE("frame " + std::to_string(frame.grant.sequence));
    ASSERT_EQ(frame.grant.width, frame.size.width);
    ASSERT_EQ(frame.grant.height, frame.size.height);
    nkFrameSegment segment;
    try {
      segment = nkFrameSegment::openReadOnly(frame.grant.segmentId);
    } catch (const std::system_error& error) {
      FAIL() << "the grant's segment cannot be mapped: " << error.what();
    }
    const nkFrameSlotState& state = segment.header().slots[frame.grant.slot];
    EXPECT_TRUE(state.lent);
    EXPECT_EQ(state.sequence, frame.grant.sequence);
    const std::uint8_t* pixels = segment.slot(frame.grant.slot);
    EXPECT_EQ(std::vector<std::uint8_t>(pixels, pixels + segment.header().slotBytes),
              nkStandInFrame(frame.size.width, frame.size.height, frame.phase));
  }

  // Each earlier segment's name goes with the release of its last lent slot; the
  // current one stays for the next request.
  const bool existsAfterRelease[] = {true, false, false, true};
  for (std::size_t i = 0; i < lent.size(); ++i) {
    peer.release(lent[i].grant);
    peer.sync();
    EXPECT_EQ(segmentExists(lent[i].grant), existsAfterRelease[i]) << "after releasing frame " << i;
  }
  EXPECT_EQ(nkSegmentsHeldBy(host.pid()).size(), 1u);
}

// Frames held across size changes are bounded as frames of one size are: a peer that
// keeps one frame of every size holds a segment's slots and one frame more (what its
// request ahead took at the size before), not a segment per size, and gets a frame
// again once it hands one back.
TEST(FrameSegmentLifetime, FramesHeldAcrossSizesAreBoundedAsAtOneSize) {
  nkHostProcess host(nkTestName("lifetime"));
  RawPeer peer(host.pipeName());
  const std::string request = nkEncode(nkFrameRequest{kToken});
  std::int32_t width = 40;
  peer.send(kPythonKey, sizeScript({width, 30}, 0));
  peer.send(kFrameRequestKey, request);
  std::vector<nkFrameGrant> held{peer.takeGrant()};
  const std::uint32_t mostHeld = nkFrameSegment::openReadOnly(held[0].segmentId).header().slotCount + 1;
  for (std::uint32_t i = 1; i < 2 * mostHeld; ++i) {
    peer.send(kPythonKey, sizeScript({++width, 30}, 0));
    peer.send(kFrameRequestKey, request);
    if (const auto grant = peer.takeGrantUnlessBusy()) held.push_back(*grant);
  }
  EXPECT_EQ(held.size(), mostHeld);
  EXPECT_EQ(nkSegmentsHeldBy(host.pid()).size(), mostHeld);

  peer.release(held.front());
  peer.send(kFrameRequestKey, request);
  const nkFrameGrant again = peer.takeGrant();
  EXPECT_EQ(again.width, width);
  EXPECT_EQ(nkSegmentsHeldBy(host.pid()).size(), mostHeld);
}

// A peer killed while it holds frames has them taken back once the host sees it gone,
// not when the next peer asks for a frame: the host holds no segment any more.
TEST(FrameSegmentLifetime, FramesOfAPeerThatDiedAreFreedOnceTheHostSeesItGone) {
  nkHostProcess host(nkTestName("lifetime"));
  nkChildProcess peer([&host](nkParentLink& test) -> int {
    RawPeer raw(host.pipeName());
    raw.send(kPythonKey, sizeScript({40, 30}, 0));
    const std::string request = nkEncode(nkFrameRequest{kToken});
    for (int i = 0; i < 2; ++i) {
      raw.send(kFrameRequestKey, request);
      raw.takeGrant();
    }
    test.writeLine("held");
    std::string line;
    test.readLine(line);
    return 0;
  });
  ASSERT_EQ(peer.answer(), "held");
  EXPECT_EQ(nkSegmentsHeldBy(host.pid()).size(), 1u);
  peer.kill(SIGKILL);
  // Looked at as the host polls; the bound only keeps a broken host from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!nkSegmentsHeldBy(host.pid()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(nkSegmentsHeldBy(host.pid()), std::vector<std::string>{});
}

// The sequence as a user wrote it, through the peer client, many times: the race it
// lost was the host's next request against the client's mapping of the grant before.
TEST(FrameSegmentLifetime, ClientReadsEveryFrameOfTwoInFlightAcrossThreeSizes) {
  nkHostProcess host(nkTestName("lifetime"));
  nkPeerClient client(host.pipeName(), 20s);
  constexpr std::uint64_t kPhase = 4;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<nkFrameView> held;
    for (const Size size : kSizes) {
      client.runPython(sizeScript(size, kPhase));
      try {
        held.push_back(client.sharedFrame(2));
      } catch (const nkPeerError& error) {
        FAIL() << "at " << size.width << "x" << size.height << ": " << error.what();
      }
      const nkFrameView& view = held.back();
      ASSERT_EQ(std::vector<std::uint8_t>(view.pixels(), view.pixels() + view.byteCount()),
                nkStandInFrame(view.width(), view.height(), kPhase));
    }
  }
}

}  // namespace
