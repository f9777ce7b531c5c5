// Ends written from the wire format alone (nkWireOnlyEnd: plain Boost objects and
// the chunk layout, nothing of this project) against ours: the demo host nkhost in
// its own process, and the nkpipe tool against a wire-only host in this one. Such an
// end shows none of our liveness: it must get what the wire promises, byte for byte.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nkpipe/nkPeerClient.h>
#include "nkMessagePipe.h"
#include "nkHostStandIn.h"
#include "nkPeerTestSupport.h"
#include "nkRemoteEnd.h"
#include "nkPipeExtensions.h"
#include "nkPipeObjects.h"
#include "nkProcessState.h"
#include "nkWireOnlyEnd.h"
#include "nkWaitUntil.h"

using nkpipe::nkHostState;
using nkpipe::nkPeerClient;
using nkpipe::nkPipeListing;

namespace bip = boost::interprocess;
using namespace std::chrono_literals;

namespace {

constexpr int kPatienceMs = 20000;

std::string hostFrame(std::int32_t width, std::int32_t height) {
  std::string pixels(static_cast<std::size_t>(width) * height * 4, '\0');
  nkHostStandIn::fillFrame(reinterpret_cast<std::uint8_t*>(&pixels[0]), width, height, 0);
  return pixels;
}

std::pair<std::string, std::string> ask(nkWireOnlyEnd& end, const std::string& key, const std::string& value = "") {
  end.send(key, value);
  std::pair<std::string, std::string> reply;
  if (!end.receive(reply.first, reply.second, kPatienceMs)) reply.first = "(nothing)";
  return reply;
}

std::uint64_t secondaryId(const std::string& pipeName) {
  bip::managed_shared_memory block(bip::open_only, pipeName.c_str());
  return *block.find<std::uint64_t>("id").first;
}

std::uint64_t waitingIn(const std::string& queueName) {
  bip::message_queue queue(bip::open_only, queueName.c_str());
  return queue.get_num_msg();
}

struct PauseCase {
  const char* what;
  int pauseAfterInfoMs;
};

class PlainPeerReadingSlowly : public testing::TestWithParam<PauseCase> {};

TEST_P(PlainPeerReadingSlowly, GetsA1080pFrameWhole) {
  const nkScopedTestName pipe{"wire"};
  nkHostProcess host(pipe.name(), {"--exact"});
  nkWireOnlyEnd peer(pipe.name());
  ASSERT_TRUE(peer.isSecondary());
  peer.send("python", "import nkhost\nnkhost.set_frame_size(1920, 1080)\n");
  peer.send("renderImage");
  std::string key, value;
  ASSERT_TRUE(peer.receive(key, value, kPatienceMs));
  ASSERT_EQ(key, "imageInfo");
  EXPECT_EQ(value, "1920x1080x4");
  ::usleep(GetParam().pauseAfterInfoMs * 1000);
  ASSERT_TRUE(peer.receive(key, value, kPatienceMs, 64, 20));
  EXPECT_EQ(key, "image");
  EXPECT_TRUE(value == hostFrame(1920, 1080)) << value.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Pauses, PlainPeerReadingSlowly,
                         testing::Values(PauseCase{"NoPauseAfterTheSize", 0}, PauseCase{"PauseAfterTheSize", 30}),
                         [](const testing::TestParamInfo<PauseCase>& info) { return info.param.what; });

TEST(PlainPeer, ScriptSentInChunksWithPausesRuns) {
  const nkScopedTestName pipe{"wire"};
  nkHostProcess host(pipe.name(), {"--exact"});
  nkWireOnlyEnd peer(pipe.name());
  const std::string script = "import nkhost\nnkhost.load_scene()\n#" + std::string(9000, 'x') + "\n";
  const auto chunks = nkWireOnlyEnd::chunksOf("python", script);
  ASSERT_EQ(chunks.size(), 3u);
  for (const auto& chunk : chunks) {
    peer.sendChunk(chunk);
    ::usleep(20000);
  }
  EXPECT_EQ(ask(peer, "hasScene"), std::make_pair(std::string("hasScene"), std::string("true")));
}

TEST(PlainPeer, TakesTheSecondarySideAfterAKilledPeerOfOursAndIsAnswered) {
  const nkScopedTestName pipe{"wire"};
  nkHostProcess host(pipe.name(), {"--exact"});
  // A peer end of ours that asks for a 4K frame and never reads it.
  nkRemoteEnd doomed(pipe.name(), nkPipeRole::Peer);
  ASSERT_TRUE(doomed.open());
  doomed.send("python", "import nkhost\nnkhost.set_frame_size(3840, 2160)\n");
  doomed.send("renderImage", "");
  // Killed while the host sends it the frame, outside the queues' own locks.
  ASSERT_TRUE(nkWaitUntil([&] { return waitingIn(nkPipeObjectsOf(pipe.name()).secondQueue) == nkWireOnlyEnd::kDepth; }));
  doomed.kill();
  // The host clears the dead peer's "id" and what it had queued for it.
  ASSERT_TRUE(nkWaitUntil([&] { return secondaryId(pipe.name()) == 0; }));
  ASSERT_TRUE(nkWaitUntil([&] { return waitingIn(nkPipeObjectsOf(pipe.name()).secondQueue) == 0; }));
  nkWireOnlyEnd peer(pipe.name());
  EXPECT_TRUE(peer.isSecondary());
  EXPECT_EQ(ask(peer, "hasScene"), std::make_pair(std::string("hasScene"), std::string("false")));
}

TEST(PlainPeer, ThatOpenedFirstKeepsItsObjectsAndIsAnswered) {
  const nkScopedTestName pipe{"wire"};
  nkWireOnlyEnd peer(pipe.name());
  struct stat before;
  ASSERT_EQ(::stat(("/dev/shm/" + pipe.name()).c_str(), &before), 0);
  EXPECT_NE(before.st_mode & 077, 0u) << "the library's default permissions";
  nkHostProcess host(pipe.name(), {"--exact"});
  EXPECT_EQ(ask(peer, "hasScene"), std::make_pair(std::string("hasScene"), std::string("false")));
  struct stat after;
  ASSERT_EQ(::stat(("/dev/shm/" + pipe.name()).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the host replaced the control block";
  EXPECT_EQ(after.st_mode & 0777, 0600u) << "the host joined but did not tighten it";
  // The host is killed as the test ends: asleep, not inside a look that holds "mutex",
  // which the library's own close would then find abandoned and throw on.
  EXPECT_TRUE(nkWaitUntil([&] { return nkIsAsleep(host.pid()); }));
}

TEST(PlainPeer, OurToolBesideItNeitherRewritesItsIdNorReadsItsQueue) {
  const nkScopedTestName pipe{"wire"};
  nkHostProcess host(pipe.name(), {"--exact"});
  nkWireOnlyEnd peer(pipe.name());
  ASSERT_TRUE(peer.isSecondary());
  EXPECT_EQ(ask(peer, "hasScene").first, "hasScene");
  const nkToolRun run = nkRunTool({"--pipe", pipe.name(), "--timeout", "2000", "has-scene"});
  EXPECT_EQ(run.exitCode, 6) << run.err;
  EXPECT_EQ(secondaryId(pipe.name()), peer.ownIdentity());
  EXPECT_EQ(ask(peer, "isRunning"), std::make_pair(std::string("isRunning"), std::string("false")));
}

TEST(PlainPeer, NextPeerReadsOnlyTheAnswersToItsOwnRequests) {
  const nkScopedTestName pipe{"wire"};
  nkHostProcess host(pipe.name(), {"--exact"});
  const std::string replies = nkPipeObjectsOf(pipe.name()).secondQueue;
  {
    nkWireOnlyEnd first(pipe.name());
    // A frame of 640x480 takes more chunks than the queue holds: the host is still
    // sending when the peer leaves without reading.
    first.send("renderImage");
    ASSERT_TRUE(nkWaitUntil([&] { return waitingIn(replies) == nkWireOnlyEnd::kDepth; }));
  }
  ASSERT_TRUE(nkWaitUntil([&] { return waitingIn(replies) == 0; }));
  nkWireOnlyEnd next(pipe.name());
  ASSERT_TRUE(next.isSecondary());
  EXPECT_EQ(ask(next, "hasScene"), std::make_pair(std::string("hasScene"), std::string("false")));
}

// A host written from the wire format alone, in a thread of this process: it
// answers the two queries, keeps the scripts, and answers a frame request while it
// has a render widget.
class PlainHost {
 public:
  explicit PlainHost(const std::string& pipeName) : end(pipeName), server([this] { serve(); }) {}
  ~PlainHost() {
    stop = true;
    server.join();
  }
  std::atomic<bool> renders{true};

  std::vector<std::string> scripts() {
    std::lock_guard<std::mutex> lock(guard);
    return received;
  }

 private:
  void serve() {
    while (!stop) {
      std::string key, value;
      if (!end.receive(key, value, 20)) continue;
      if (key == "hasScene" || key == "isRunning") end.send(key, "false");
      if (key == "renderImage" && renders) {
        end.send("imageInfo", "2x1x4");
        end.send("image", "ABCDEFGH");
      }
      if (key == "python") {
        std::lock_guard<std::mutex> lock(guard);
        received.push_back(value);
      }
    }
  }

  nkWireOnlyEnd end;
  std::atomic<bool> stop{false};
  std::mutex guard;
  std::vector<std::string> received;
  std::thread server;
};

TEST(PlainHost, OurToolDrivesIt) {
  const nkScopedTestName pipe{"wire"};
  PlainHost host(pipe.name());

  const nkToolRun query = nkRunTool({"--pipe", pipe.name(), "has-scene"});
  EXPECT_EQ(query.exitCode, 0) << query.err;
  EXPECT_EQ(query.out, "false\n");

  const nkToolRun script = nkRunTool({"--pipe", pipe.name(), "python", "-c", "x = 1"});
  EXPECT_EQ(script.exitCode, 0) << script.err;
  ASSERT_TRUE(nkWaitUntil([&] { return !host.scripts().empty(); }));
  EXPECT_EQ(host.scripts().front(), "x = 1");

  const std::string frameFile = "/tmp/" + pipe.name() + ".rgba";
  const nkToolRun render = nkRunTool({"--pipe", pipe.name(), "render", "--raw", "-o", frameFile});
  EXPECT_EQ(render.exitCode, 0) << render.err;
  std::ifstream frame(frameFile, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(frame), std::istreambuf_iterator<char>()), "ABCDEFGH");

  // Its liveness cannot be seen: a failed wait is a timeout that says so, never "gone".
  host.renders = false;
  const nkToolRun silent = nkRunTool({"--pipe", pipe.name(), "--timeout", "300", "render", "--raw", "-o", frameFile});
  EXPECT_EQ(silent.exitCode, 5) << silent.err;
  EXPECT_NE(silent.err.find("whether the host lives cannot be seen"), std::string::npos) << silent.err;

  bool listed = false;
  for (const nkPipeListing& listing : nkPeerClient::listPipes()) {
    if (listing.name != pipe.name()) continue;
    listed = true;
    EXPECT_EQ(listing.host, nkHostState::Unknown);
  }
  EXPECT_TRUE(listed);
  ::unlink(frameFile.c_str());
}

nkHostState listedState(const std::string& pipeName) {
  for (const nkPipeListing& listing : nkPeerClient::listPipes())
    if (listing.name == pipeName) return listing.host;
  return nkHostState::Gone;
}

// Our naming habit, base_<pid>, is no evidence about a wire-only host: a name whose
// process id names no process here (another pid namespace may share /dev/shm) is
// still a live pipe to the list, to clean and to the start-up clean-up of a host.
TEST(PlainHost, OnANameOfOurFormWhosePidRunsNowhereIsNeitherGoneNorRemoved) {
  const nkScopedTestName base{"wire"};
  const std::string name = nkPeerClient::pipeNameFor(0x7ffffff0, base.name());
  const auto pipe = nkScopedTestName::exactly(name);
  PlainHost host(name);
  EXPECT_EQ(listedState(name), nkHostState::Unknown);
  const nkToolRun dry = nkRunTool({"clean", "--dry-run", "--prefix", name});
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_EQ(dry.out.find(name), std::string::npos) << dry.out;
  { nkHostProcess sibling(base.name()); }
  const nkToolRun query = nkRunTool({"--pipe", name, "has-scene"});
  EXPECT_EQ(query.exitCode, 0) << query.err;
  EXPECT_EQ(query.out, "false\n");
}

// A host of ours that left tells about that host only: a wire-only host serving the
// name afterwards is attached to, with its liveness unknown, and sent only plain keys
// whatever the host that left had advertised, whether it closed or was killed.
enum class OurHostLeaves { Closing, Killed };

class PlainHostAfterOurs : public testing::TestWithParam<OurHostLeaves> {};

TEST_P(PlainHostAfterOurs, IsAttachedToListedUnknownAndSentPlainKeys) {
  const nkScopedTestName pipe{"wire"};
  auto oldPeer = std::make_unique<nkMessagePipe>(pipe.name(), nkPipeRole::Peer);
  if (GetParam() == OurHostLeaves::Killed) {
    nkHostProcess ours(pipe.name(), {"--exact"});
    oldPeer->attach();
    ASSERT_NE(oldPeer->advertisedFeatures(), 0u);
    // Killed asleep once it has answered, not inside its look at the peer that came,
    // which holds "mutex": the library's host that follows would find that abandoned
    // and throw, whoever its holder was.
    ASSERT_TRUE(oldPeer->sendData("hasScene", "", 0, 5000));
    std::string key, value;
    nkPipeMessage reply = nkPipeMessage::intoStrings(key, value);
    ASSERT_TRUE(oldPeer->receive(reply, 5000));
    ASSERT_EQ(key, "hasScene");
    ASSERT_TRUE(nkWaitUntil([&] { return nkIsAsleep(ours.pid()); }));
    ours.signal(SIGKILL);
    EXPECT_TRUE(ours.waitForExit().killedBy(SIGKILL));
  } else {
    nkMessagePipe ours(pipe.name(), nkPipeRole::Host);
    ours.attach();
    ours.advertise(kFeatureCheckedScripts | kFeatureFailureReplies | kFeatureSharedFrames);
    oldPeer->attach();
  }
  PlainHost host(pipe.name());
  oldPeer.reset();
  EXPECT_EQ(listedState(pipe.name()), nkHostState::Unknown);
  const nkToolRun query = nkRunTool({"--pipe", pipe.name(), "has-scene"});
  EXPECT_EQ(query.exitCode, 0) << query.err;
  EXPECT_EQ(query.out, "false\n");
  const nkToolRun script = nkRunTool({"--pipe", pipe.name(), "python", "-c", "x = 1"});
  EXPECT_EQ(script.exitCode, 0) << script.err;
  EXPECT_NE(script.err.find("cannot report a script's outcome"), std::string::npos) << script.err;
}

INSTANTIATE_TEST_SUITE_P(Leaving, PlainHostAfterOurs, testing::Values(OurHostLeaves::Closing, OurHostLeaves::Killed),
                         [](const testing::TestParamInfo<OurHostLeaves>& info) {
                           return info.param == OurHostLeaves::Killed ? "Killed" : "Closing";
                         });

}  // namespace
