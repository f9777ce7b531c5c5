// A peer written from the wire format alone (nkWireOnlyEnd), in a forked child,
// against the module loaded in this process: the host's close and reopen leave what
// such a peer uses alone, it stays answered, and however it pauses the host's loop
// never waits for it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nkFaultFixture.h"
#include "nkHostStandIn.h"
#include "nkMapsEvidence.h"
#include "nkPipeObjects.h"
#include "nkPipeProtocol.h"
#include "nkWireOnlyEnd.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPatienceMs = 30000;
// What a shared, loaded machine may add to an update's own bound; far below the
// peers' pauses, so an update that waited for one would show.
constexpr auto kMargin = 1s;

class nkWireOnlyPeer : public nkPeerFaultTest {
 protected:
  // A host before the one under test: a forked copy of this process, with the module,
  // that opens the pipe, says "open", and closes it when told.
  nkChildProcess startHostBefore() {
    return nkChildProcess([this](nkParentLink& test) {
      if (!host->open(name, true)) return 2;
      test.writeLine("open");
      std::string line;
      test.readLine(line);
      host->close();
      return 0;
    });
  }
};

TEST_F(nkWireOnlyPeer, StaysAnsweredAcrossTheHostsCloseAndReopen) {
  openHost();
  nkChildProcess peer([this](nkParentLink& test) {
    nkWireOnlyEnd end(name);
    test.writeLine(end.isSecondary() ? "secondary" : "primary");
    std::string line;
    if (!test.readLine(line) || line != "reopened") return 2;
    end.send("hasScene");
    std::string key, value;
    return end.receive(key, value, 20000) && key == "hasScene" && value == "false" ? 0 : 3;
  });
  EXPECT_EQ(peer.answer(), "secondary");
  host->close();
  EXPECT_EQ(sharedObjectCount(name), 3) << "the close removed what the peer uses";
  EXPECT_EQ(readControlBlock(name).ref, 1u);
  openHost();
  peer.tell("reopened");
  pumpUntil([&] { return peer.hasAnswer(); });
  EXPECT_EQ(peer.wait().text(), "exit 0") << "exit 1: raised (its reason above), 2: not told of the reopen, 3: not answered";
}

// A peer written from the wire format alone that pauses while the host sends it a
// frame: it gets the whole frame, and the host's loop never waits for it.
struct SlowReaderCase {
  const char* what;
  std::int32_t width;
  std::int32_t height;
  int pauseBeforeReadingMs;
  std::size_t pauseEvery;  // chunks of the frame between its pauses; 0: none
  int pauseMs;
};

class nkSlowWireOnlyReader : public nkPeerFaultTest, public ::testing::WithParamInterface<SlowReaderCase> {};

TEST_P(nkSlowWireOnlyReader, GetsTheWholeFrameWhileEveryUpdateReturnsWithinItsBound) {
  const SlowReaderCase& c = GetParam();
  setFrameSize(c.width, c.height);
  openHost();
  std::string expected(*nkFrameBytes(c.width, c.height), '\0');
  nkHostStandIn::fillFrame(reinterpret_cast<std::uint8_t*>(&expected[0]), c.width, c.height, 0);
  const std::string sizeText = nkFrameSizeText({c.width, c.height});
  nkChildProcess peer([&](nkParentLink&) {
    nkWireOnlyEnd end(name);
    if (!end.isSecondary()) return 2;
    end.send("renderImage");
    ::usleep(c.pauseBeforeReadingMs * 1000);
    std::string key, value;
    if (!end.receive(key, value, kPatienceMs) || key != "imageInfo" || value != sizeText) return 3;
    if (!end.receive(key, value, kPatienceMs, c.pauseEvery, c.pauseMs) || key != "image") return 4;
    return value == expected ? 0 : 5;
  });
  nkReportCapture reports(*host);
  pumpUntil([&] { return peer.hasAnswer(); });
  EXPECT_EQ(peer.wait().text(), "exit 0") << "2: not secondary, 3: no size, 4: no frame, 5: another frame";
  EXPECT_LT(longestUpdate, host->updateBound() + kMargin);
  EXPECT_FALSE(reports.holds("abandoned")) << reports.text();
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, nkSlowWireOnlyReader,
    ::testing::Values(SlowReaderCase{"FourSecondsAfterTheRequest", 640, 480, 4000, 0, 0},
                      SlowReaderCase{"ThreeSecondsEvery64Chunks", 960, 540, 0, 64, 3000}),
    [](const ::testing::TestParamInfo<SlowReaderCase>& info) { return info.param.what; });

// The host's loop goes on while the peer pauses between the chunks of a script: an
// update that waited for the next chunk would last a whole pause.
TEST_F(nkWireOnlyPeer, ScriptSentInChunksSecondsApartRuns) {
  constexpr auto kPause = 2s;
  openHost();
  const std::string script = "x = 1\n#" + std::string(9000, 'x') + "\n";
  const auto chunks = nkWireOnlyEnd::chunksOf("python", script);
  ASSERT_EQ(chunks.size(), 3u);
  nkChildProcess peer([&](nkParentLink&) {
    nkWireOnlyEnd end(name);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i != 0) std::this_thread::sleep_for(kPause);
      end.sendChunk(chunks[i]);
    }
    return 0;
  });
  nkReportCapture reports(*host);
  pumpUntil([&] { return !scripts.empty(); });
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0] == script) << scripts[0].size() << " bytes";
  EXPECT_EQ(peer.wait().text(), "exit 0");
  EXPECT_LT(longestUpdate, kPause);
  EXPECT_FALSE(reports.holds("abandoned")) << reports.text();
}

// A peer that sends the last chunk of a script and closes its end before the host has
// taken that chunk has still sent the whole script: the host, holding the first
// chunks, takes the rest from the queue and runs it.
TEST_F(nkWireOnlyPeer, ScriptWhoseLastChunkComesJustBeforeItsPeerClosesRuns) {
  openHost();
  const std::string requests = nkPipeObjectsOf(name).firstQueue;
  const std::string script = "x = 1\n#" + std::string(9000, 'x') + "\n";
  const auto chunks = nkWireOnlyEnd::chunksOf("python", script);
  ASSERT_EQ(chunks.size(), 3u);
  nkChildProcess peer([&](nkParentLink& test) {
    nkWireOnlyEnd end(name);
    end.sendChunk(chunks[0]);
    end.sendChunk(chunks[1]);
    test.writeLine("two sent");
    std::string line;
    if (!test.readLine(line)) return 2;
    end.sendChunk(chunks[2]);
    end.close();
    test.writeLine("closed");
    return 0;
  });
  ASSERT_EQ(peer.answer(), "two sent");
  pumpUntil([&] { return waitingChunks(requests) == 0; });
  ASSERT_TRUE(scripts.empty());
  EXPECT_EQ(peer.ask("send the last"), "closed");
  EXPECT_EQ(peer.wait().text(), "exit 0");
  nkReportCapture reports(*host);
  pumpUntil([&] { return waitingChunks(requests) == 0; });
  host->update();
  ASSERT_EQ(scripts.size(), 1u) << reports.text();
  EXPECT_TRUE(scripts[0] == script) << scripts[0].size() << " bytes";
  EXPECT_FALSE(reports.holds("abandoned")) << reports.text();
}

// Requests queued while no host was there: the next host, another process than the
// one before, runs those of a sender that is still there and drops those of one that
// is provably gone.
TEST_F(nkWireOnlyPeer, RequestsQueuedWhileNoHostWasThereAreAnsweredByTheNextHost) {
  nkChildProcess hostBefore = startHostBefore();
  ASSERT_EQ(hostBefore.answer(), "open");
  nkChildProcess peer([this](nkParentLink& test) {
    nkWireOnlyEnd end(name);
    test.writeLine(end.isSecondary() ? "secondary" : "primary");
    std::string line;
    if (!test.readLine(line)) return 2;
    end.send("python", "x = 1");
    end.send("hasScene");
    test.writeLine("queued");
    std::string key, value;
    return end.receive(key, value, kPatienceMs) && key == "hasScene" && value == "false" ? 0 : 3;
  });
  ASSERT_EQ(peer.answer(), "secondary");
  hostBefore.tell("stop");
  ASSERT_EQ(hostBefore.wait().text(), "exit 0");
  peer.tell("queue");
  ASSERT_EQ(peer.answer(), "queued");

  openHost();
  pumpUntil([&] { return peer.hasAnswer(); });
  EXPECT_EQ(peer.wait().text(), "exit 0") << "2: not told to queue, 3: not answered";
  EXPECT_EQ(scripts, std::vector<std::string>{"x = 1"});
}

// Who queued a request while no host was there, and whether it still waits for it.
enum class Sender { DeadWireOnlyEnd, DeadEndOfOurs, LiveEndOfOurs };

class nkQueuedWhileNoHost : public nkWireOnlyPeer, public ::testing::WithParamInterface<Sender> {};

// A dead sender waits for nothing, and a live one of ours takes its host's leave for
// the end of that host: the next host runs none of what they queued.
TEST_P(nkQueuedWhileNoHost, RequestsOfASenderThatWaitsForNoNextHostAreDropped) {
  // Only the OS tells a dead wire-only end; where it cannot, the end counts as alive.
  if (GetParam() == Sender::DeadWireOnlyEnd && !nkMapsCanTellUnused())
    GTEST_SKIP() << "the OS cannot tell this user that nobody maps a pipe";
  nkChildProcess hostBefore = startHostBefore();
  ASSERT_EQ(hostBefore.answer(), "open");
  std::unique_ptr<nkChildProcess> wireOnly;
  std::unique_ptr<nkRemoteEnd> ours;
  if (GetParam() == Sender::DeadWireOnlyEnd) {
    wireOnly = std::make_unique<nkChildProcess>([this](nkParentLink& test) {
      nkWireOnlyEnd end(name);
      test.writeLine(end.isSecondary() ? "secondary" : "primary");
      std::string line;
      if (!test.readLine(line)) return 2;
      end.send("python", "x = 2");
      test.writeLine("queued");
      for (; test.readLine(line);) {
      }
      return 0;
    });
    ASSERT_EQ(wireOnly->answer(), "secondary");
  } else {
    ours = startPeer();
    ASSERT_EQ(ours->open(), nkEndSide::Secondary);
  }
  hostBefore.tell("stop");
  ASSERT_EQ(hostBefore.wait().text(), "exit 0");
  if (wireOnly) {
    wireOnly->tell("queue");
    ASSERT_EQ(wireOnly->answer(), "queued");
    wireOnly->kill(SIGKILL);
  } else {
    ours->send(kPythonKey, "x = 2");
    if (GetParam() == Sender::DeadEndOfOurs) ours->kill(SIGKILL);
  }

  openHost();
  EXPECT_EQ(waitingChunks(nkPipeObjectsOf(name).firstQueue), 0u);
  for (int i = 0; i < 3; ++i) host->update();
  EXPECT_TRUE(scripts.empty()) << "the next host ran what was queued for the one before";
}

INSTANTIATE_TEST_SUITE_P(Senders, nkQueuedWhileNoHost,
                         ::testing::Values(Sender::DeadWireOnlyEnd, Sender::DeadEndOfOurs, Sender::LiveEndOfOurs),
                         [](const ::testing::TestParamInfo<Sender>& info) {
                           switch (info.param) {
                             case Sender::DeadWireOnlyEnd: return "DeadWireOnlyEnd";
                             case Sender::DeadEndOfOurs: return "DeadEndOfOurs";
                             case Sender::LiveEndOfOurs: return "LiveEndOfOurs";
                           }
                           return "Unknown";
                         });

}  // namespace
