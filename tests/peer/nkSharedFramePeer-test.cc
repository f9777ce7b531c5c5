// The peer's side of shared frames against a host written here: this process holds
// the host's end and answers as the test says; the peer client runs in a forked
// process and reports what it saw on one line.
#include <nkpipe/nkPeerClient.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nkMessagePipe.h"
#include "nkPeerTestSupport.h"
#include "nkPipeExtensions.h"
#include "nkPipeProtocol.h"
#include "nkPlantedSegment.h"
#include "nkSharedFrames.h"

namespace {

using namespace std::chrono_literals;

// A peer client in a forked process. It is forked before the host's end opens, so it
// shares no descriptor of the pipe, and attaches once told to go.
class ForkedPeer {
 public:
  ForkedPeer(const std::string& pipeName, const std::function<std::string(nkPeerClient&)>& body) {
    int go[2];
    int result[2];
    if (::pipe(go) != 0 || ::pipe(result) != 0) throw std::runtime_error("pipe");
    child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
      ::close(go[1]);
      ::close(result[0]);
      char signal;
      std::string line;
      if (::read(go[0], &signal, 1) == 1) {
        try {
          nkPeerClient client(pipeName, 10s);
          line = body(client);
        } catch (const nkPeerError& error) {
          line = "peer error " + std::to_string(static_cast<int>(error.kind())) + ": " + error.what();
        } catch (const std::exception& error) {
          line = std::string("exception: ") + error.what();
        }
      }
      line += "\n";
      const bool written = ::write(result[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::_exit(written ? 0 : 1);
    }
    ::close(go[0]);
    ::close(result[1]);
    goFd = go[1];
    resultFd = result[0];
  }

  ~ForkedPeer() {
    if (goFd >= 0) ::close(goFd);
    ::close(resultFd);
    int status = 0;
    ::waitpid(child, &status, 0);
  }

  ForkedPeer(const ForkedPeer&) = delete;
  ForkedPeer& operator=(const ForkedPeer&) = delete;

  void go() {
    if (::write(goFd, "g", 1) != 1) throw std::runtime_error("the peer process is gone");
  }

  // The peer's line once it has written it, else nothing yet.
  bool finished(std::string& line) {
    pollfd ready{resultFd, POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1) return false;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(resultFd, buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<std::size_t>(count));
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return true;
  }

 private:
  pid_t child = -1;
  int goFd = -1;
  int resultFd = -1;
};

// The host's end, answering the queries with "false" and frame requests through
// `answerFrameRequest`; every key it received is kept.
class TestHost {
 public:
  TestHost(const std::string& name, std::uint64_t features) : end(name) {
    if (!end.open()) throw std::runtime_error("the test host cannot open " + name);
    if (features != 0) end.advertise(features);
  }

  // Serves until the peer has written its line, which it returns.
  std::string serve(ForkedPeer& peer, const std::function<void(nkMessagePipe&, const nkFrameRequest&)>& answerFrameRequest) {
    peer.go();
    const auto patience = std::chrono::steady_clock::now() + 30s;
    std::string line;
    while (!peer.finished(line)) {
      if (std::chrono::steady_clock::now() > patience) throw std::runtime_error("the peer never finished");
      std::string key;
      std::string value;
      nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
      if (!end.receive(message, 20)) continue;
      keys.push_back(key);
      if (key == kHasSceneKey || key == kIsRunningKey) {
        nkPipeMessage reply(key, kFalseValue);
        end.send(reply, 0);
      } else if (key == kRenderImageKey) {
        nkPipeMessage info(kImageInfoKey, nkFrameSizeText({1, 1}));
        nkPipeMessage image(kImageKey, "abcd");
        end.send(info, 0);
        end.send(image, 0);
      } else if (key == kFrameRequestKey) {
        if (const auto request = nkDecodeFrameRequest(value)) answerFrameRequest(end, *request);
      }
    }
    return line;
  }

  std::vector<std::string> keys;

 private:
  nkMessagePipe end;
};

struct PipeName {
  std::string name = nkUniqueBase("framepeer");
  ~PipeName() { nkRemoveLeftovers(name); }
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
  PipeName pipe;
  ForkedPeer peer(pipe.name, firstPixel);
  TestHost host(pipe.name, kFeatureSharedFrames);
  nkFrameSegment segment = nkFrameSegment::create(nkFrameSegment::nextId(), 16, 8, 3);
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
  PipeName pipe;
  ForkedPeer peer(pipe.name, firstPixel);
  TestHost host(pipe.name, kFeatureSharedFrames);
  const std::uint64_t id = nkFrameSegment::nextId();
  nkPlantSegment(id, spoiling);
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{nkFrameSegment::pathFor(id)};
  const std::string line = host.serve(peer, [&](nkMessagePipe& end, const nkFrameRequest& request) {
    grantSlotZero(end, request.peerToken, id);
  });
  const std::string expected = "peer error " + std::to_string(static_cast<int>(nkPeerError::Kind::BadReply)) +
                               ": the host of pipe " + pipe.name + " lent a frame this peer refuses: frame segment " +
                               remove.path;
  EXPECT_EQ(line.substr(0, expected.size()), expected) << line;
  // The peer handed the slot back even so.
  EXPECT_EQ(host.keys.back(), kFrameReleaseKey);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, PeerFacingAPlantedSegment, ::testing::ValuesIn(kSegmentSpoilings),
                         [](const auto& info) { return nkSpoilingTestName(info.param); });

// A host that advertises nothing, as a wire-only host does: the peer uses the plain
// frame and never sends it a key of an extension.
TEST(SharedFramePeer, HostThatAdvertisesNothingIsSentNoExtensionKey) {
  PipeName pipe;
  ForkedPeer peer(pipe.name, [](nkPeerClient& client) {
    std::string line = client.offersSharedFrames() ? "offered" : "not offered";
    try {
      client.sharedFrame();
      line += ", lent";
    } catch (const std::logic_error& error) {
      line += std::string(", refused: ") + error.what();
    }
    const nkFrame frame = client.renderImage();
    return line + ", plain " + std::string(frame.pixels.begin(), frame.pixels.end());
  });
  TestHost host(pipe.name, 0);
  const std::string line = host.serve(peer, [](nkMessagePipe&, const nkFrameRequest&) {});
  EXPECT_EQ(line, "not offered, refused: the host of pipe " + pipe.name + " does not offer shared frames, plain abcd");
  for (const std::string& key : host.keys) EXPECT_FALSE(nkIsExtensionKey(key)) << key;
  EXPECT_FALSE(host.keys.empty());
}

}  // namespace
