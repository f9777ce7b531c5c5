// The peer's side of shared frames against a host written here: this process holds
// the host's end and answers as the test says; the peer client runs in a forked
// process and reports what it saw on one line.
#include <nkpipe/nkPeerClient.h>

#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nkMessagePipe.h"
#include "nkPeerTestSupport.h"
#include "nkPipeExtensions.h"
#include "nkPipeProtocol.h"
#include "nkPlantedSegment.h"
#include "nkSharedFrames.h"
#include "nkWireOnlyEnd.h"

using nkpipe::nkFrame;
using nkpipe::nkFrameView;
using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;

namespace {

using namespace std::chrono_literals;

// A peer client in a forked process. It is forked before the host's end opens, so it
// shares no descriptor of the pipe, and attaches once told to go.
class ForkedPeer {
 public:
  ForkedPeer(const std::string& pipeName, const std::function<std::string(nkPeerClient&)>& body)
      : process([pipeName, body](nkParentLink& test) {
          std::string line;
          if (!test.readLine(line)) return 1;
          try {
            nkPeerClient client(pipeName, 10s);
            line = body(client);
          } catch (const nkPeerError& error) {
            line = "peer error " + std::to_string(static_cast<int>(error.kind())) + ": " + error.what();
          } catch (const std::exception& error) {
            line = std::string("exception: ") + error.what();
          }
          test.writeLine(line);
          return 0;
        }) {}

  void go() { process.tell("go"); }

  // The peer's line once it has written it, else nothing yet.
  bool finished(std::string& line) {
    if (!process.hasAnswer()) return false;
    line = process.remainingOutput();
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return true;
  }

 private:
  nkChildProcess process;
};

// What a test host does with a message: answers the queries with "false" and a frame
// request of the plain kind with a 1x1 frame; frame requests of the extension go to
// `answerFrameRequest`.
using Reply = std::function<void(std::string_view key, const std::string& value)>;

void answer(const std::string& key, const std::string& value, const Reply& reply,
            const std::function<void(const nkFrameRequest&)>& answerFrameRequest) {
  if (key == kHasSceneKey || key == kIsRunningKey) {
    reply(key, std::string(kFalseValue));
  } else if (key == kRenderImageKey) {
    reply(kImageInfoKey, nkFrameSizeText({1, 1}));
    reply(kImageKey, "abcd");
  } else if (key == kFrameRequestKey) {
    if (const auto request = nkDecodeFrameRequest(value)) answerFrameRequest(*request);
  }
}

// Lets the peer go, then takes messages through `receive` (false when none came in a
// short while) and answers them until the peer has written its line, which it returns.
// Every key received is kept in `keys`, those still queued after the line included.
std::string serve(ForkedPeer& peer, const std::function<bool(std::string&, std::string&)>& receive,
                  const Reply& reply, const std::function<void(const nkFrameRequest&)>& answerFrameRequest,
                  std::vector<std::string>& keys) {
  peer.go();
  const auto patience = std::chrono::steady_clock::now() + 30s;
  std::string line;
  while (!peer.finished(line)) {
    if (std::chrono::steady_clock::now() > patience) throw std::runtime_error("the peer never finished");
    std::string key;
    std::string value;
    if (!receive(key, value)) continue;
    keys.push_back(key);
    answer(key, value, reply, answerFrameRequest);
  }
  // What the peer sent before its line is queued by now; the loop may have looked at
  // the line first.
  for (std::string key, value; receive(key, value);) keys.push_back(key);
  return line;
}

// A host end of ours that advertises `features`.
class TestHost {
 public:
  TestHost(const std::string& name, std::uint64_t features) : end(name) {
    if (!end.open()) throw std::runtime_error("the test host cannot open " + name);
    if (features != 0) end.advertise(features);
  }

  std::string serve(ForkedPeer& peer, const std::function<void(nkMessagePipe&, const nkFrameRequest&)>& answerFrameRequest) {
    return ::serve(
        peer,
        [this](std::string& key, std::string& value) {
          nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
          return end.receive(message, 20);
        },
        [this](std::string_view key, const std::string& value) {
          nkPipeMessage message(key, value);
          end.send(message, 0);
        },
        [&](const nkFrameRequest& request) { answerFrameRequest(end, request); }, keys);
  }

  std::vector<std::string> keys;

 private:
  nkMessagePipe end;
};

void grantSlotZero(nkMessagePipe& end, std::uint64_t token, std::uint64_t segmentId) {
  nkFrameGrant grant;
  grant.peerToken = token;
  grant.segmentId = segmentId;
  grant.width = 16;
  grant.height = 8;
  grant.sequence = 1;
  grant.frameCounter = 1;
  nkPipeMessage reply(kFrameGrantKey, nkEncode(grant));
  end.send(reply, 0);
}

std::string firstPixel(nkPeerClient& client) {
  const nkFrameView view = client.sharedFrame();
  return "frame " + std::to_string(view.width()) + "x" + std::to_string(view.height()) + " byte " +
         std::to_string(view.pixels()[0]);
}

TEST(SharedFramePeer, ReadsAGenuineSegmentThatTheHostLends) {
  const nkScopedTestName pipe{"framepeer"};
  ForkedPeer peer(pipe.name(), firstPixel);
  TestHost host(pipe.name(), kFeatureSharedFrames);
  nkFrameSegment segment = nkFrameSegment::create(16, 8, 3);
  segment.writableSlot(0)[0] = 77;
  segment.writableHeader().slots[0] = nkFrameSlotState{1, 1, 0, 1, 0};
  const std::string line = host.serve(peer, [&](nkMessagePipe& end, const nkFrameRequest& request) {
    grantSlotZero(end, request.peerToken, segment.header().id);
  });
  EXPECT_EQ(line, "frame 16x8 byte 77");
}

class PeerFacingAPlantedSegment : public ::testing::TestWithParam<nkSegmentSpoiling> {};

TEST_P(PeerFacingAPlantedSegment, RefusesToMapIt) {
  const nkSegmentSpoiling& spoiling = GetParam();
  if (spoiling.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  const nkScopedTestName pipe{"framepeer"};
  ForkedPeer peer(pipe.name(), firstPixel);
  TestHost host(pipe.name(), kFeatureSharedFrames);
  const std::uint64_t id = nkRandom64();
  nkPlantSegment(id, spoiling);
  const auto remove = nkScopedTestName::exactly(nkFrameSegment::nameFor(id));
  const std::string line = host.serve(peer, [&](nkMessagePipe& end, const nkFrameRequest& request) {
    grantSlotZero(end, request.peerToken, id);
  });
  const std::string expected = "peer error " + std::to_string(static_cast<int>(nkPeerError::Kind::BadReply)) +
                               ": the host of pipe " + pipe.name() + " lent a frame this peer refuses: frame segment " +
                               remove.name();
  EXPECT_EQ(line.substr(0, expected.size()), expected) << line;
  // The peer handed the slot back even so.
  EXPECT_EQ(host.keys.back(), kFrameReleaseKey);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, PeerFacingAPlantedSegment, ::testing::ValuesIn(kSegmentSpoilings),
                         [](const auto& info) { return nkSpoilingTestName(info.param); });

// A host written from the wire format alone: our peer uses the plain frame and never
// sends it a key of an extension.
TEST(SharedFramePeer, WireOnlyHostIsSentNoExtensionKey) {
  const nkScopedTestName pipe{"framepeer"};
  ForkedPeer peer(pipe.name(), [](nkPeerClient& client) {
    std::string line = client.offersSharedFrames() ? "offered" : "not offered";
    try {
      client.sharedFrame();
      line += ", lent";
    } catch (const nkPeerError& error) {
      line += std::string(", refused as ") + nkPeerErrorKindName(error.kind()) + ": " + error.what();
    }
    const nkFrame frame = client.fetchFrame();
    return line + ", plain " + std::string(frame.pixels.begin(), frame.pixels.end());
  });
  nkWireOnlyEnd host(pipe.name());
  ASSERT_FALSE(host.isSecondary());
  std::vector<std::string> keys;
  const std::string line = serve(
      peer, [&](std::string& key, std::string& value) { return host.receive(key, value, 20); },
      [&](std::string_view key, const std::string& value) { host.send(std::string(key), value); },
      [](const nkFrameRequest&) {}, keys);
  EXPECT_EQ(line, "not offered, refused as NotOffered: the host of pipe " + pipe.name() +
                      " does not offer shared frames, plain abcd");
  for (const std::string& key : keys) EXPECT_FALSE(nkIsExtensionKey(key)) << key;
  EXPECT_FALSE(keys.empty());
}

}  // namespace
