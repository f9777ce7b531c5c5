// Private channels: several peers of ours at one host at once, each on a pipe of its
// own, beside the plain pipe that a wire-only peer still uses.
#include <signal.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nkpipe/nkFrameView.h>
#include <nkpipe/nkPeerClient.h>
#include "nkChannelNames.h"
#include "nkMessagePipe.h"
#include "nkPipeExtensions.h"
#include "nkPipeMessage.h"
#include "nkPeerTestSupport.h"
#include "nkStandInFrame.h"
#include "nkWaitUntil.h"
#include "nkWireOnlyEnd.h"

using nkpipe::nkFrame;
using nkpipe::nkFrameView;
using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;
using nkpipe::nkScriptOutput;
using namespace std::chrono_literals;

namespace {

constexpr std::int32_t kWidth = 1920;
constexpr std::int32_t kHeight = 1080;
constexpr std::uint64_t kPhase = 5;
constexpr int kPatienceMs = 20000;

std::string script(const std::string& body) { return "import nkhost\n" + body + "\n"; }

// A host whose frames are of a known size and phase, which stays put while its
// controller does not run.
std::unique_ptr<nkHostProcess> hostWithKnownFrames() {
  auto host = std::make_unique<nkHostProcess>(nkTestName("channels"));
  nkPeerClient setup(host->pipeName());
  setup.runPythonChecked(script("nkhost.set_frame_size(" + std::to_string(kWidth) + ", " + std::to_string(kHeight) +
                                ")\nnkhost.set_frame_phase(" + std::to_string(kPhase) + ")"));
  return host;
}

// A peer in a process of its own: it attaches, says "attached", waits for "go", then
// runs `work` `rounds` times; its exit code is the number of rounds that went wrong
// (each told on its error stream), 0 when all went right.
std::unique_ptr<nkChildProcess> peerProcess(const std::string& pipeName, int rounds,
                                            std::function<std::string(nkPeerClient&, int)> work) {
  return std::make_unique<nkChildProcess>([=](nkParentLink& link) {
    nkPeerClient client(pipeName, std::chrono::milliseconds(kPatienceMs));
    link.writeLine("attached");
    std::string line;
    if (!link.readLine(line)) return 100;
    int wrong = 0;
    for (int round = 0; round < rounds; ++round) {
      const std::string problem = work(client, round);
      if (problem.empty()) continue;
      std::fprintf(stderr, "round %d: %s\n", round, problem.c_str());
      ++wrong;
    }
    return std::min(wrong, 99);
  });
}

const std::vector<std::uint8_t>& expectedFrame() {
  static const std::vector<std::uint8_t> expected = nkStandInFrame(kWidth, kHeight, kPhase);
  return expected;
}

std::string frameProblem(std::int32_t width, std::int32_t height, const std::uint8_t* pixels) {
  if (width != kWidth || height != kHeight)
    return "a frame of " + std::to_string(width) + "x" + std::to_string(height);
  if (!std::equal(expectedFrame().begin(), expectedFrame().end(), pixels)) return "a frame of other bytes";
  return {};
}

std::string sharedFrameRound(nkPeerClient& client, int) {
  const nkFrameView view = client.sharedFrame(2);
  return frameProblem(view.width(), view.height(), view.pixels());
}

std::string plainFrameRound(nkPeerClient& client, int) {
  const nkFrame frame = client.renderImage();
  return frameProblem(frame.width, frame.height, frame.pixels.data());
}

std::string checkedScriptRound(nkPeerClient& client, int round) {
  const std::optional<nkScriptOutput> output =
      client.runPythonChecked("print('round', " + std::to_string(round) + ")\nresult = " + std::to_string(round) + " * 7");
  if (!output) return "no report";
  if (output->out != "round " + std::to_string(round) + "\n") return "stdout " + output->out;
  if (output->result != std::to_string(round * 7)) return "result " + output->result;
  return {};
}

std::string queryRound(nkPeerClient& client, int round) {
  const bool answer = round % 2 == 0 ? client.hasScene() : client.isRunning();
  return answer ? "true where the host has no scene and does not run" : "";
}

void startAll(std::vector<std::unique_ptr<nkChildProcess>>& peers) {
  for (auto& peer : peers) ASSERT_EQ(peer->answer(), "attached");
  for (auto& peer : peers) peer->tell("go");
}

}  // namespace

TEST(Channels, PeersStreamingScriptingAndQueryingAtOnceEachGetOnlyTheirOwnReplies) {
  const std::unique_ptr<nkHostProcess> host = hostWithKnownFrames();
  std::vector<std::unique_ptr<nkChildProcess>> peers;
  peers.push_back(peerProcess(host->pipeName(), 400, sharedFrameRound));
  peers.push_back(peerProcess(host->pipeName(), 150, checkedScriptRound));
  peers.push_back(peerProcess(host->pipeName(), 400, queryRound));
  startAll(peers);
  // All three hold a channel of their own at once, and the plain pipe is free.
  EXPECT_EQ(nkHostChannels(host->pid()).size(), 3u);
  for (auto& peer : peers) EXPECT_EQ(peer->wait().exitCode(), 0);
  EXPECT_TRUE(nkWaitUntil([&] { return nkHostChannels(host->pid()).empty(); }, 5s));
}

TEST(Channels, WireOnlyPeerOnThePlainPipeIsAnsweredByteForByteWhileChannelsRun) {
  const std::unique_ptr<nkHostProcess> host = hostWithKnownFrames();
  std::vector<std::unique_ptr<nkChildProcess>> peers;
  peers.push_back(peerProcess(host->pipeName(), 200, plainFrameRound));
  peers.push_back(peerProcess(host->pipeName(), 200, sharedFrameRound));
  peers.push_back(peerProcess(host->pipeName(), 300, queryRound));
  startAll(peers);

  nkWireOnlyEnd wireOnly(host->pipeName());
  for (int round = 0; round < 5; ++round) {
    std::string key;
    std::string value;
    wireOnly.send("hasScene", "");
    ASSERT_TRUE(wireOnly.receive(key, value, kPatienceMs));
    EXPECT_EQ(key + "=" + value, "hasScene=false");
    wireOnly.send("renderImage", "");
    ASSERT_TRUE(wireOnly.receive(key, value, kPatienceMs));
    EXPECT_EQ(key + "=" + value, "imageInfo=1920x1080x4");
    ASSERT_TRUE(wireOnly.receive(key, value, kPatienceMs));
    EXPECT_EQ(key, "image");
    ASSERT_EQ(value.size(), expectedFrame().size());
    EXPECT_EQ(frameProblem(kWidth, kHeight, reinterpret_cast<const std::uint8_t*>(value.data())), "");
    wireOnly.send("isRunning", "");
    ASSERT_TRUE(wireOnly.receive(key, value, kPatienceMs));
    EXPECT_EQ(key + "=" + value, "isRunning=false");
  }
  for (auto& peer : peers) EXPECT_EQ(peer->wait().exitCode(), 0);
}

TEST(Channels, PeerKilledMidFrameLosesItsChannelAtOnceAndTheOthersGoOn) {
  const std::unique_ptr<nkHostProcess> host = hostWithKnownFrames();
  std::vector<std::unique_ptr<nkChildProcess>> peers;
  peers.push_back(peerProcess(host->pipeName(), 300, sharedFrameRound));
  peers.push_back(peerProcess(host->pipeName(), 600, queryRound));
  // It says so once the frame's size has come, and then waits with the pixels queued.
  nkChildProcess victim([pipeName = host->pipeName()](nkParentLink& link) {
    nkPeerClient client(pipeName, std::chrono::milliseconds(kPatienceMs));
    std::vector<std::uint8_t> pixels;
    client.renderImageInto([&](std::int32_t width, std::int32_t height) {
      pixels.resize(static_cast<std::size_t>(width) * height * 4);
      link.writeLine("mid-frame");
      std::string line;
      link.readLine(line);
      return pixels.data();
    });
    return 0;
  });
  ASSERT_EQ(victim.answer(), "mid-frame");
  startAll(peers);
  const std::vector<std::string> before = nkHostChannels(host->pid());
  ASSERT_EQ(before.size(), 3u);
  victim.kill(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(nkWaitUntil([&] { return nkHostChannels(host->pid()).size() == 2; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
  for (auto& peer : peers) EXPECT_EQ(peer->wait().exitCode(), 0);
  for (const std::string& channel : before)
    EXPECT_TRUE(nkWaitUntil([&] { return !nkSharedObjectsExist(channel); }, 5s)) << channel;
  EXPECT_TRUE(host->running());
}

TEST(Channels, PeerBeyondTheLimitIsRefusedWithAnOutcomeOfItsOwnNamingTheLimit) {
  nkHostProcess host(nkTestName("channels"));
  std::vector<std::unique_ptr<nkPeerClient>> clients;
  for (int i = 0; i < 64; ++i) clients.push_back(std::make_unique<nkPeerClient>(host.pipeName()));
  const std::optional<nkPeerError> refused = peerErrorOf([&] { nkPeerClient(host.pipeName()); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), nkPeerError::Kind::LimitReached);
  EXPECT_NE(std::string(refused->what()).find("serves 64 private channels, its limit"), std::string::npos)
      << refused->what();
  const nkToolRun tool = nkRunTool({"--pipe", host.pipeName(), "has-scene"});
  EXPECT_EQ(tool.exitCode, 13) << tool.err;
  EXPECT_NE(tool.err.find("serves 64 private channels, its limit"), std::string::npos) << tool.err;
  // Once one has closed and its channel is gone, the next peer gets a channel again,
  // and every one is served.
  clients.pop_back();
  ASSERT_TRUE(nkWaitUntil([&] { return nkHostChannels(host.pid()).size() == 63; }, 5s));
  nkPeerClient next(host.pipeName());
  EXPECT_FALSE(next.hasScene());
  for (auto& client : clients) EXPECT_FALSE(client->isRunning());
}

// A peer that closes its channel and asks for another at once comes before the host's
// next look at its channels: at the limit, the one just closed counts no more, also
// when the host slept idle before the close, or had not yet read the closed peer's word
// that it joined.
TEST(Channels, PeerThatClosesAndReopensAtTheLimitAlwaysGetsAChannel) {
  nkHostProcess host(nkTestName("channels"), {"--channels", "2"});
  std::vector<std::unique_ptr<nkPeerClient>> clients;
  for (int i = 0; i < 2; ++i) clients.push_back(std::make_unique<nkPeerClient>(host.pipeName()));
  for (const bool idleFirst : {false, true}) {
    SCOPED_TRACE(idleFirst ? "after an idle host" : "at once");
    for (int round = 0; round < 10; ++round) {
      // Not a wait for the host: long enough for its polls to have gone to their idle sleep.
      if (idleFirst) std::this_thread::sleep_for(100ms);
      clients[round % 2].reset();
      const std::optional<nkPeerError> failed =
          peerErrorOf([&] { clients[round % 2] = std::make_unique<nkPeerClient>(host.pipeName()); });
      ASSERT_FALSE(failed) << "round " << round << ": " << failed->what();
      EXPECT_FALSE(clients[round % 2]->hasScene());
    }
  }
  // The limit itself holds: with both channels served, a third peer is refused.
  const std::optional<nkPeerError> refused = peerErrorOf([&] { nkPeerClient(host.pipeName()); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), nkPeerError::Kind::LimitReached);
  for (auto& client : clients) EXPECT_FALSE(client->isRunning());
}

// A client that waits to attach (another peer holds the plain pipe on its way to a
// channel, and the host is busy in a script) or to join is ended by its interrupt
// check, with the check's own exception; the host serves the next client as before.
TEST(Channels, InterruptCheckEndsAClientWaitingToAttachBesideAPeerOnItsWayToAChannel) {
  struct Interrupted {};
  nkHostProcess host(nkTestName("channels"));
  nkPeerClient holder(host.pipeName());
  host.hold(holder);
  nkChildProcess asker([pipeName = host.pipeName()](nkParentLink& link) {
    nkMessagePipe plain(pipeName, nkPipeRole::Peer);
    plain.attach();
    if (!plain.sendData(std::string(kChannelOpenKey), "", 0, kPatienceMs)) return 1;
    link.writeLine("asked");
    std::string line;
    link.readLine(line);
    return 0;
  });
  ASSERT_EQ(asker.answer(), "asked");
  int checks = 0;
  const auto check = [&] {
    if (++checks == 5) throw Interrupted{};
  };
  EXPECT_THROW(nkPeerClient(host.pipeName(), std::chrono::milliseconds(0), check), Interrupted);
  EXPECT_EQ(checks, 5);
  // Again once the plain pipe is free: now the wait is for the host's answer.
  asker.tell("leave");
  EXPECT_EQ(asker.wait().exitCode(), 0);
  checks = 0;
  EXPECT_THROW(nkPeerClient(host.pipeName(), std::chrono::milliseconds(0), check), Interrupted);
  EXPECT_EQ(checks, 5);
  host.release();
  nkPeerClient next(host.pipeName());
  EXPECT_FALSE(next.hasScene());
  EXPECT_FALSE(holder.isRunning());
}

// A peer that asked for a channel and left the plain pipe without joining it (it gave
// up, or died) holds no channel: the channel ends at once, well within the 10 s that a
// peer which hangs is given to join.
TEST(Channels, ChannelOfAPeerThatLeftWithoutJoiningItEndsAtOnce) {
  nkHostProcess host(nkTestName("channels"));
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "left");
    nkChildProcess asker([pipeName = host.pipeName()](nkParentLink& link) {
      nkMessagePipe plain(pipeName, nkPipeRole::Peer);
      plain.attach();
      if (!plain.sendData(std::string(kChannelOpenKey), "", 0, kPatienceMs)) return 1;
      std::string key;
      std::string value;
      nkPipeMessage reply = nkPipeMessage::intoStrings(key, value);
      if (!plain.receive(reply, kPatienceMs) || key != kChannelGrantKey) return 2;
      link.writeLine(value);
      std::string line;
      link.readLine(line);
      return 0;
    });
    const std::string channel = asker.answer();
    ASSERT_EQ(nkHostChannels(host.pid()), std::vector<std::string>{channel});
    if (killed) {
      asker.kill(SIGKILL);
    } else {
      asker.tell("leave");
      EXPECT_EQ(asker.wait().exitCode(), 0);
    }
    EXPECT_TRUE(nkWaitUntil([&] { return !nkSharedObjectsExist(channel); }, 5s)) << channel;
  }
}

struct HostKillCase {
  const char* name;
  bool reclaimedByNextHost;  // else by the tool's clean
  bool partlyRemoved;        // the host was killed while it removed them: their control blocks are gone
};

class ChannelsOfAKilledHost : public ::testing::TestWithParam<HostKillCase> {};

TEST_P(ChannelsOfAKilledHost, AreReclaimed) {
  const std::string base = nkTestName("channels");
  auto host = std::make_unique<nkHostProcess>(base);
  const pid_t hostPid = host->pid();
  std::vector<std::unique_ptr<nkChildProcess>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(peerProcess(host->pipeName(), 0, queryRound));
  for (auto& peer : peers) ASSERT_EQ(peer->answer(), "attached");
  const std::vector<std::string> left = nkHostChannels(hostPid);
  ASSERT_EQ(left.size(), 3u);
  host->signal(SIGKILL);
  host->waitForExit();
  // While its peer lives a channel is nobody's leftover, so no sweep takes it yet.
  for (const std::string& channel : left) ASSERT_TRUE(nkSharedObjectsExist(channel)) << channel;
  if (GetParam().partlyRemoved)
    for (const std::string& channel : left) ::shm_unlink(("/" + channel).c_str());
  for (auto& peer : peers) peer->kill(SIGKILL);

  std::unique_ptr<nkHostProcess> next;
  if (GetParam().reclaimedByNextHost) {
    next = std::make_unique<nkHostProcess>(base);
  } else {
    const nkToolRun clean = nkRunTool({"clean", "--prefix", nkChannelNamePrefix(hostPid)});
    EXPECT_EQ(clean.exitCode, 0) << clean.err;
  }
  // Another host starting meanwhile may be sweeping them too: the last object goes soon.
  for (const std::string& channel : left)
    EXPECT_TRUE(nkWaitUntil([&] { return !nkSharedObjectsExist(channel); }, 5s)) << channel;
  nkRemoveLeftovers(host->pipeName());
}

INSTANTIATE_TEST_SUITE_P(Both, ChannelsOfAKilledHost,
                         ::testing::Values(HostKillCase{"ByTheToolsClean", false, false},
                                           HostKillCase{"ByTheNextHost", true, false},
                                           HostKillCase{"PartlyRemovedByTheToolsClean", false, true},
                                           HostKillCase{"PartlyRemovedByTheNextHost", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });
