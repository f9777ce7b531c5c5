/*
 * Drives the peer client against demo hosts in child processes, and against a forked host with
 * scripted replies where a test needs answers a real one would not give. A typical test runs a
 * script to put the host in a known state, sends a query or a frame request and compares the
 * answer with what the script set up. Scripts sent with runPython get no reply, so the query after
 * one shows both that it ran and that replies still match requests. Other tests stop or kill the
 * host or detach the peer, then check the error kind, the pipe listing and the shared objects
 * left.
 */
#include <nkpipe/nkPeerClient.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nkMessagePipe.h"
#include "nkPeerTestSupport.h"
#include "nkPipeObjects.h"
#include "nkPipeSweeper.h"
#include "nkPipeProtocol.h"
#include "nkScriptReport.h"
#include "nkStandInFrame.h"

using nkpipe::kDefaultPipeBase;
using nkpipe::nkChoosePipe;
using nkpipe::nkFrame;
using nkpipe::nkFrameSize;
using nkpipe::nkHostState;
using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;
using nkpipe::nkPipeDirectory;
using nkpipe::nkPipeListing;

namespace {

using namespace std::chrono_literals;
using Kind = nkPeerError::Kind;

// Bound for requests that are expected to be answered. The test that kills the host also measures
// against it, to tell a noticed death from a wait that ran out.
constexpr auto kPatientTimeout = 20s;

// The body may span several lines but must start unindented, since it becomes top-level code after
// the import. Repeating the import in a host's later scripts does no harm.
std::string script(const std::string& body) { return "import nkhost\n" + body + "\n"; }

// Copies the listing out only when the name is found. On false, found keeps what it held before,
// so callers assert the result before they read its fields.
bool listed(const std::string& name, nkPipeListing* found = nullptr) {
  for (const nkPipeListing& listing : nkPeerClient::listPipes()) {
    if (listing.name != name) continue;
    if (found) *found = listing;
    return true;
  }
  return false;
}

// A demo host in a child process and a peer attached to it.
class PeerWithHost : public ::testing::Test {
 protected:
  // The host is declared before the client, so its pipe name is there to attach to. Destruction
  // runs the other way: the client detaches while the host object still exists.
  PeerWithHost() : host(nkTestName("peer")), client(std::make_unique<nkPeerClient>(host.pipeName(), kPatientTimeout)) {}

  nkHostProcess host;
  // Held by pointer so that a test can detach the peer midway with reset() and look at what
  // remains.
  std::unique_ptr<nkPeerClient> client;
};

// Both directions are checked, so neither an answer stuck at true nor one stuck at false would
// pass.
TEST_F(PeerWithHost, ScriptThatLoadsASceneMakesHasSceneTrue) {
  EXPECT_FALSE(client->hasScene());
  client->runPython(script("nkhost.load_scene()"));
  EXPECT_TRUE(client->hasScene());
  client->runPython(script("nkhost.clear_scene()"));
  EXPECT_FALSE(client->hasScene());
}

TEST_F(PeerWithHost, StartingTheControllerMakesIsRunningTrueAndSuccessiveFramesDiffer) {
  EXPECT_FALSE(client->isRunning());
  // The control for the check below: with the controller stopped two frames are equal, so a
  // difference later comes from the controller running and not from rendering twice.
  const nkFrame stoppedFirst = client->renderImage();
  const nkFrame stoppedSecond = client->renderImage();
  EXPECT_EQ(stoppedFirst.pixels, stoppedSecond.pixels);

  client->runPython(script("nkhost.start_controller()"));
  EXPECT_TRUE(client->isRunning());
  const nkFrame runningFirst = client->renderImage();
  const nkFrame runningSecond = client->renderImage();
  EXPECT_NE(runningFirst.pixels, runningSecond.pixels);
  // Equal byte counts show that the frames differ in content and not merely in size.
  EXPECT_EQ(runningFirst.pixels.size(), runningSecond.pixels.size());
}

// The second script reads a name that only the first one set: 41 + 1 == 42 loads the scene. With a
// namespace per script the lookup would raise, the scene would stay unloaded and hasScene would be
// false.
TEST_F(PeerWithHost, ScriptsOfOneHostShareOneNamespace) {
  client->runPython("answer = 41");
  client->runPython(script("if answer + 1 == 42: nkhost.load_scene()"));
  EXPECT_TRUE(client->hasScene());
}

TEST_F(PeerWithHost, ScriptLongerThanManyChunksRunsWhole) {
  // The padding is one long Python comment line, so the script stays valid. The call that loads
  // the scene comes after it, and a script cut short on the way would leave hasScene false.
  const std::string padding(100000, '#');
  client->runPython(script("x = 1\n" + padding + "\nnkhost.load_scene()"));
  EXPECT_TRUE(client->hasScene());
}

TEST_F(PeerWithHost, FailingScriptPrintsItsTracebackOnTheHostAndGetsNoReply) {
  client->runPython("raise ValueError('bad script 42')");
  // Had the failure been answered, this reply would be out of step.
  EXPECT_FALSE(client->hasScene());
  // Read only after the answer above: the host took the script before the query, so its traceback
  // has been printed by now.
  const std::string errors = host.errors();
  EXPECT_NE(errors.find("Traceback"), std::string::npos) << errors;
  EXPECT_NE(errors.find("ValueError: bad script 42"), std::string::npos) << errors;
}

// Bounded as a checked script's account: a message of megabytes is printed cut, not whole.
TEST_F(PeerWithHost, FailingScriptWithAHugeMessagePrintsItCutAtTheBound) {
  // The multiplication is done by Python on the host, so the script sent is short while the
  // message it raises is four times the bound.
  client->runPython("raise ValueError('m' * (4 * " + std::to_string(kScriptOutputBound) + "))");
  EXPECT_FALSE(client->hasScene());
  const std::string errors = host.errors();
  // The start of the report has to survive the cut, as it names the place and the type of the
  // error.
  const std::string head = "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\nValueError: mmm";
  EXPECT_NE(errors.find(head), std::string::npos) << errors.substr(0, 300);
  // The lower limit shows that the output was filled up to the bound and not dropped. The upper
  // one leaves 4096 bytes for what is printed besides the bounded text.
  EXPECT_GE(errors.size(), kScriptOutputBound);
  EXPECT_LT(errors.size(), kScriptOutputBound + 4096);
}

// Python's usual way of printing an uncaught SystemExit ends the process. The second script and
// its query succeed only if the host handles this exception differently.
TEST_F(PeerWithHost, ScriptThatRaisesSystemExitLeavesTheHostRunning) {
  client->runPython("raise SystemExit(3)");
  client->runPython(script("nkhost.load_scene()"));
  EXPECT_TRUE(client->hasScene());
}

TEST_F(PeerWithHost, ExceptionLeavingUpdateIsReportedAndTheNextRequestIsAnswered) {
  client->runPython(script("nkhost.fail_update('induced failure')"));
  // Sent at once, while the host handles the failure.
  client->runPython(script("nkhost.load_scene()"));
  // Shows that the script sent during the failure was neither lost nor skipped.
  EXPECT_TRUE(client->hasScene());
  EXPECT_NE(host.errors().find("nkhost: update failed: induced failure; the pipe stays open\n"), std::string::npos)
      << host.errors();
}

// A checked script's outcome as the client reports it.
struct CheckedScriptCase {
  // Becomes the suffix of the test's name, so it has to be unique in the suite and made of
  // characters GoogleTest accepts there.
  const char* name;
  std::string text;
  std::optional<Kind> failure;                // none: the script ran and true comes back
  std::vector<std::string> reportFragments;  // in the error's text, in this order
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const CheckedScriptCase& run, std::ostream* out) { *out << run.name; }

class CheckedScript : public ::testing::TestWithParam<CheckedScriptCase> {};

TEST_P(CheckedScript, ReportsTheOutcomeAndLeavesTheClientInStep) {
  const CheckedScriptCase& run = GetParam();
  nkHostProcess host(nkTestName("peer"));
  nkPeerClient client(host.pipeName(), kPatientTimeout);
  ASSERT_TRUE(client.canCheckScripts());
  // The inner expectation is reached only when the call returns. When it throws, the error comes
  // back from peerErrorOf and is judged below.
  const auto error = peerErrorOf([&] { EXPECT_TRUE(client.runPythonChecked(run.text)); });
  if (!run.failure) {
    EXPECT_FALSE(error) << error->what();
  } else {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), *run.failure) << error->what();
    const std::string text = error->what();
    // Each search starts where the fragment before was found, which enforces the order: "in inner"
    // has to stand after the start of "Traceback", and "ValueError: boom 42" after that. The
    // search starts at the previous match, not past its end, so the same fragment listed twice
    // would match one place.
    std::size_t at = 0;
    for (const std::string& fragment : run.reportFragments) {
      at = text.find(fragment, at);
      ASSERT_NE(at, std::string::npos) << "no \"" << fragment << "\" in order in: " << text;
    }
  }
  // Every script above loads the scene before it can fail.
  EXPECT_TRUE(client.hasScene());
  // A second checked script on the same client gets its own outcome, so nothing of the first
  // report was left to be read in its place.
  EXPECT_TRUE(client.runPythonChecked(script("nkhost.clear_scene()")));
  EXPECT_FALSE(client.hasScene());
}

// The syntax error is raised by exec at run time, after the scene is loaded. Written directly into
// the script it would keep the whole text from compiling, and the check that the scene is loaded
// would fail. The last case expects another kind, because there the request fails and not the
// Python code.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CheckedScript,
    ::testing::Values(
        CheckedScriptCase{"GoodScript", script("nkhost.load_scene()"), std::nullopt, {}},
        CheckedScriptCase{"RaisingScript",
                          script("nkhost.load_scene()\ndef inner():\n    raise ValueError('boom 42')\ninner()"),
                          Kind::ScriptFailed,
                          {"the script failed in the host of pipe", "Traceback (most recent call last):",
                           "in inner", "ValueError: boom 42"}},
        CheckedScriptCase{"SyntaxError", script("nkhost.load_scene()\nexec('if if')"), Kind::ScriptFailed,
                          {"SyntaxError"}},
        CheckedScriptCase{"SystemExit", script("nkhost.load_scene()\nraise SystemExit(3)"), Kind::ScriptFailed,
                          {"SystemExit: 3"}},
        // The failure is the host call's, not the script's.
        CheckedScriptCase{"HostCallFails", script("nkhost.load_scene()\nnkhost.fail_update('induced 7')"),
                          Kind::RequestFailed,
                          {"failed on \"python\"", "induced 7"}}),
    [](const ::testing::TestParamInfo<CheckedScriptCase>& info) { return std::string(info.param.name); });

struct FrameCase {
  std::int32_t width;
  std::int32_t height;
  // Given both to the host and to nkStandInFrame, so that the two sides produce the same pattern
  // independently.
  std::uint64_t phase;
};

class FrameOfTheScriptedSize : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameOfTheScriptedSize, ArrivesByteExactAgainstThePattern) {
  const FrameCase frame = GetParam();
  nkHostProcess host(nkTestName("peer"));
  nkPeerClient client(host.pipeName(), kPatientTimeout);
  // The controller is stopped first, because a running one changes the picture from frame to frame
  // and the expected bytes would hold for one frame at most.
  client.runPython(script("nkhost.stop_controller()\nnkhost.set_frame_size(" + std::to_string(frame.width) + ", " +
                          std::to_string(frame.height) + ")\nnkhost.set_frame_phase(" + std::to_string(frame.phase) +
                          ")"));
  const std::vector<std::uint8_t> expected = nkStandInFrame(frame.width, frame.height, frame.phase);
  // The second round uses the same client, so bytes of the first frame left unread would show up
  // as a wrong size or wrong pixels.
  for (int round = 0; round < 2; ++round) {
    const nkFrame received = client.renderImage();
    EXPECT_EQ(received.width, frame.width);
    EXPECT_EQ(received.height, frame.height);
    // Fatal on purpose: if the sizes differ, comparing contents tells nothing more.
    ASSERT_EQ(received.pixels.size(), expected.size());
    EXPECT_TRUE(received.pixels == expected) << "round " << round;
  }
}

// Sizes around the chunk's capacity and the queue's depth, and the demo's 1920 x 1080.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameOfTheScriptedSize,
                         ::testing::Values(FrameCase{1920, 1080, 0}, FrameCase{640, 480, 7}, FrameCase{1, 1, 3},
                                           FrameCase{3, 5, 300}, FrameCase{1017, 1, 5}, FrameCase{1018, 1, 6},
                                           FrameCase{1, 4096, 2}, FrameCase{511, 512, 1000}),
                         [](const ::testing::TestParamInfo<FrameCase>& info) {
                           // Gives names such as 640x480AtPhase7. The three values together keep
                           // the names distinct.
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) +
                                  "AtPhase" + std::to_string(info.param.phase);
                         });

TEST_F(PeerWithHost, FrameOfZeroWidthArrivesEmpty) {
  client->runPython(script("nkhost.set_frame_size(0, 480)"));
  const nkFrame frame = client->renderImage();
  EXPECT_EQ(frame.width, 0);
  EXPECT_EQ(frame.height, 480);
  EXPECT_TRUE(frame.pixels.empty());
  // An empty frame must still complete its exchange. If some part of it were left over, this query
  // would be the one to meet it.
  EXPECT_FALSE(client->hasScene());
}

// The client calls back once with the frame's size and then writes to the address it gets. The
// frame is placed between two guard areas, so a write before its start or past its end is noticed.
TEST_F(PeerWithHost, RenderImageIntoWritesStraightIntoTheCallersBuffer) {
  client->runPython(script("nkhost.set_frame_size(300, 200)\nnkhost.set_frame_phase(9)"));
  const std::vector<std::uint8_t> expected = nkStandInFrame(300, 200, 9);
  constexpr std::size_t kGuard = 64;
  constexpr std::uint8_t kUntouched = 0xab;
  // 300 x 200 pixels with 64 guard bytes on either side, all set to one value first so that an
  // altered guard byte stands out.
  std::vector<std::uint8_t> memory(expected.size() + 2 * kGuard, kUntouched);
  int calls = 0;
  const nkFrameSize size = client->renderImageInto([&](std::int32_t width, std::int32_t height) {
    ++calls;
    EXPECT_EQ(width, 300);
    EXPECT_EQ(height, 200);
    // The returned address must have room for a whole frame of the size announced, and must stay
    // valid until renderImageInto returns.
    return memory.data() + kGuard;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(size.width, 300);
  EXPECT_EQ(size.height, 200);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), memory.begin() + kGuard));
  // Walks both guards from the outside in: i = 0 checks the first and last byte of the memory, i =
  // 63 the bytes directly before and after the frame.
  for (std::size_t i = 0; i < kGuard; ++i) {
    EXPECT_EQ(memory[i], kUntouched);
    EXPECT_EQ(memory[memory.size() - 1 - i], kUntouched);
  }
}

TEST_F(PeerWithHost, HostWithoutRenderWidgetAnswersThatTheFrameRequestFailed) {
  client->runPython(script("nkhost.set_render_widget(False)"));
  // The host answers with the failure, so the client reports the reason at once and does not wait
  // until its time is up.
  const auto error = peerErrorOf([&] { client->renderImage(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::RequestFailed);
  EXPECT_NE(std::string(error->what()).find("no render widget"), std::string::npos) << error->what();

  client->setTimeout(kPatientTimeout);
  client->runPython(script("nkhost.set_render_widget(True)"));
  // 640 x 480 at phase 0 is what this host shows when no script has set a size or phase. Getting
  // it shows that the refused request left no reply behind.
  EXPECT_TRUE(client->renderImage().pixels == nkStandInFrame(640, 480, 0));
  EXPECT_FALSE(client->hasScene());
}

// The request that goes unanswered while the host does not poll.
enum class Stale { HasScene, HasSceneTwice, IsRunning, RenderImage };

class RequestLeftUnanswered : public ::testing::TestWithParam<Stale> {};

TEST_P(RequestLeftUnanswered, TimesOutAndItsLateReplyIsNotTakenForTheNextAnswer) {
  nkHostProcess host(nkTestName("peer"));
  // Kept short because each unanswered request below has to use up this time in full.
  nkPeerClient client(host.pipeName(), 300ms);
  host.hold(client);
  // With HasSceneTwice the second call starts while the answer to the first is still owed, and it
  // has to time out as well.
  const int unanswered = GetParam() == Stale::HasSceneTwice ? 2 : 1;
  for (int i = 0; i < unanswered; ++i) {
    const auto error = peerErrorOf([&] {
      switch (GetParam()) {
        case Stale::HasScene:
        case Stale::HasSceneTwice: client.hasScene(); break;
        case Stale::IsRunning: client.isRunning(); break;
        case Stale::RenderImage: client.renderImage(); break;
      }
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::Timeout) << error->what();
    EXPECT_NE(std::string(error->what()).find("within 300 ms"), std::string::npos) << error->what();
  }
  host.release();
  // Raised before anything else is asked, since the next request may first have to wait for the
  // late replies to come through.
  client.setTimeout(kPatientTimeout);
  // The late replies say "false" and the old frame; the true answers differ.
  client.runPython(script("nkhost.load_scene()\nnkhost.start_controller()\nnkhost.set_frame_size(64, 32)\n"
                          "nkhost.set_frame_phase(77)"));
  // The same request first: that is the one a late reply would be taken for.
  auto checkFrame = [&] {
    // A frame left from the held time would not have this width, as 64 x 32 is set only by the
    // script above.
    const nkFrame frame = client.renderImage();
    EXPECT_EQ(frame.width, 64);
    EXPECT_TRUE(frame.pixels == nkStandInFrame(64, 32, 77));
  };
  switch (GetParam()) {
    case Stale::HasScene:
    case Stale::HasSceneTwice:
      EXPECT_TRUE(client.hasScene());
      EXPECT_TRUE(client.isRunning());
      checkFrame();
      break;
    case Stale::IsRunning:
      EXPECT_TRUE(client.isRunning());
      EXPECT_TRUE(client.hasScene());
      checkFrame();
      break;
    case Stale::RenderImage:
      checkFrame();
      EXPECT_TRUE(client.hasScene());
      EXPECT_TRUE(client.isRunning());
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestLeftUnanswered,
                         ::testing::Values(Stale::HasScene, Stale::HasSceneTwice, Stale::IsRunning,
                                           Stale::RenderImage),
                         [](const ::testing::TestParamInfo<Stale>& info) {
                           switch (info.param) {
                             case Stale::HasScene: return "HasScene";
                             case Stale::HasSceneTwice: return "HasSceneTwice";
                             case Stale::IsRunning: return "IsRunning";
                             case Stale::RenderImage: return "RenderImage";
                           }
                           // Reached only by a value outside the enumerators. It keeps the lambda
                           // from ending without a return value.
                           return "Unknown";
                         });

TEST(PeerAttach, FrameLeftByAPeerThatDetachedMidFrameIsNotTakenForTheNextPeersFrame) {
  nkHostProcess host(nkTestName("peer"));
  {
    nkPeerClient doomed(host.pipeName(), kPatientTimeout);
    // 3840 x 2160 is far more than the queue holds: the host is mid-frame when the
    // peer leaves without reading it.
    doomed.runPython(script("nkhost.set_frame_size(3840, 2160)"));
    const auto error = [&]() -> std::optional<std::string> {
      try {
        // Throwing from the callback leaves the call when the size is known but no pixel has been
        // taken, which is how the peer comes to detach in the middle of a frame.
        doomed.renderImageInto([](std::int32_t, std::int32_t) -> std::uint8_t* { throw std::runtime_error("leave"); });
      } catch (const std::runtime_error& leaving) {
        return std::string(leaving.what());
      }
      return std::nullopt;
    }();
    // The text tells the callback's own exception from any other std::runtime_error, so a failure
    // in the client does not pass for the intended exit.
    ASSERT_EQ(error, "leave");
  }
  // Attaches after the closing brace has destroyed the first peer. The new size and phase differ
  // from the old ones, so a piece of the abandoned frame cannot match.
  nkPeerClient next(host.pipeName(), kPatientTimeout);
  next.runPython(script("nkhost.set_frame_size(64, 32)\nnkhost.set_frame_phase(3)"));
  const nkFrame frame = next.renderImage();
  EXPECT_EQ(frame.width, 64);
  EXPECT_EQ(frame.height, 32);
  EXPECT_TRUE(frame.pixels == nkStandInFrame(64, 32, 3));
}

TEST_F(PeerWithHost, HostKilledWhileThePeerWaitsGivesHostGoneBeforeTheTimeout) {
  // The sleep outlasts the client's 20 s, so no answer can come in time. The flush is needed
  // because Python buffers what it prints to a pipe, and the line read below would otherwise not
  // arrive.
  client->runPython("import time\nprint('busy', flush=True)\ntime.sleep(60)");
  ASSERT_EQ(host.nextLine(), "busy");
  const auto start = std::chrono::steady_clock::now();
  // The query blocks, so it runs on a thread of its own while this one kills the host. Whether the
  // kill lands before or during the wait, the result has to be the same.
  auto waiting = std::async(std::launch::async, [&] { return peerErrorOf([&] { client->hasScene(); }); });
  host.signal(SIGKILL);
  EXPECT_TRUE(host.waitForExit().killedBy(SIGKILL));
  const auto error = waiting.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::HostGone);
  EXPECT_EQ(std::string(error->what()), "the host of pipe " + host.pipeName() + " is gone");
  // Staying under the client's timeout shows that the host's death was noticed and not merely
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatientTimeout);
}

// Here the host ended in an orderly way before the request was made, and the client must tell this
// from a host that is only slow.
TEST_F(PeerWithHost, RequestAfterTheHostStoppedGivesHostGone) {
  EXPECT_EQ(host.stop().text(), "exit 0");
  const auto error = peerErrorOf([&] { client->isRunning(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::HostGone);
}

TEST_F(PeerWithHost, SigtermStopsTheHostCleanlyAndTheLastEndRemovesTheSharedObjects) {
  const std::string name = host.pipeName();
  // Taken while the host is still running, because the names are looked up by its pid. One
  // attached peer means one channel.
  const std::vector<std::string> channels = nkHostChannels(host.pid());
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(host.stop().text(), "exit 0");
  EXPECT_EQ(host.nextLine(), "nkhost: pipe " + name + " closed");
  // The peer has moved to its channel, so the host is the last user of the plain pipe and removes
  // its objects on leaving.
  EXPECT_FALSE(nkSharedObjectsExist(name));
  // The peer's end keeps its channel's objects until it closes too.
  EXPECT_TRUE(nkSharedObjectsExist(channels[0]));
  client.reset();
  EXPECT_FALSE(nkSharedObjectsExist(channels[0]));
  EXPECT_FALSE(listed(name));
}

// A process started with its standard streams closed hands their numbers to the
// next files it opens: what it prints then must not land in the pipe's control block.
TEST_F(PeerWithHost, PeerWithItsStandardStreamsClosedPrintsNothingIntoThePipe) {
  // The fixture's client goes first, so that the fork copies no attached client into the child and
  // the peer made there is the only one.
  client.reset();
  const std::string pipeName = host.pipeName();
  nkChildProcess peer([pipeName](nkParentLink&) {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    // Opened only after both descriptors are closed: POSIX gives a new file the lowest free
    // number, so this attach is what could end up on 1 or 2.
    nkPeerClient attached(pipeName, kPatientTimeout);
    attached.hasScene();
    const std::string text = "a print of a peer whose standard streams are closed\n";
    // A write to a closed descriptor returns -1. A result of zero or more means that some file has
    // taken the number and the text went into it.
    const bool printed = ::write(STDOUT_FILENO, text.data(), text.size()) >= 0 ||
                         ::write(STDERR_FILENO, text.data(), text.size()) >= 0;
    // The verdict travels as the exit code, since a failed expectation in the forked child would
    // not count in this process.
    return printed ? 1 : 0;
  });
  EXPECT_EQ(peer.wait().exitCode(), 0) << "a print landed in a file of the pipe";
  EXPECT_TRUE(nkCheckPipeObject(pipeName, nkPipeObjectKind::ControlBlock));
  nkPeerClient next(pipeName, kPatientTimeout);
  EXPECT_FALSE(next.hasScene());
}

TEST(PeerAttach, HostStoppedWithNoPeerLeavesNoSharedObjects) {
  nkHostProcess host(nkTestName("peer"));
  const std::string name = host.pipeName();
  EXPECT_TRUE(nkSharedObjectsExist(name));
  EXPECT_EQ(host.stop().text(), "exit 0");
  EXPECT_FALSE(nkSharedObjectsExist(name));
}

TEST(PeerAttach, SecondPeerOfAHostWithoutChannelsIsRefusedAsBusyUntilTheFirstDetaches) {
  // With no channels to move to, the first peer stays on the plain pipe and occupies it, so a
  // second one has to be turned away.
  nkHostProcess host(nkTestName("peer"), {"--channels", "0"});
  auto client = std::make_unique<nkPeerClient>(host.pipeName(), kPatientTimeout);
  const auto error = peerErrorOf([&] { nkPeerClient second(host.pipeName()); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::Busy);
  EXPECT_NE(std::string(error->what()).find(host.pipeName()), std::string::npos);
  // The refused attempt did not disturb the first peer.
  EXPECT_FALSE(client->hasScene());

  client.reset();
  nkPeerClient second(host.pipeName(), kPatientTimeout);
  EXPECT_FALSE(second.hasScene());
}

TEST(PeerAttach, PipeThatNoHostOpenedGivesNoHost) {
  const std::string name = nkTestName("nobody");
  const auto error = peerErrorOf([&] { nkPeerClient client(name); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::NoHost);
  EXPECT_NE(std::string(error->what()).find(name), std::string::npos);
  // A failed attach must not create the objects it was looking for.
  EXPECT_FALSE(nkSharedObjectsExist(name));
}

TEST(PeerAttach, PipeOfAKilledHostGivesNoHostAndIsListedAsGone) {
  nkHostProcess host(nkTestName("peer"));
  const std::string name = host.pipeName();
  nkPipeListing listing;
  ASSERT_TRUE(listed(name, &listing));
  EXPECT_EQ(listing.host, nkHostState::Alive);
  EXPECT_EQ(listing.hostPid, static_cast<long>(host.pid()));
  EXPECT_FALSE(listing.peerAttached);

  // SIGKILL cannot be caught, so the host gets no chance to clean up and its objects stay behind
  // for the listing to find.
  host.signal(SIGKILL);
  EXPECT_TRUE(host.waitForExit().killedBy(SIGKILL));
  ASSERT_TRUE(listed(name, &listing)) << "the killed host's shared objects are left over";
  EXPECT_EQ(listing.host, nkHostState::Gone);
  const auto error = peerErrorOf([&] { nkPeerClient client(name); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::NoHost);

  // Clears what the killed host left, and shows that the listing follows the objects themselves.
  EXPECT_TRUE(nkRemoveDeadPipe(name));
  EXPECT_FALSE(listed(name));
}

TEST_F(PeerWithHost, ListingShowsThePeersChannelAndThenAKilledHostAsNotAlive) {
  nkPipeListing listing;
  ASSERT_TRUE(listed(host.pipeName(), &listing));
  EXPECT_EQ(listing.host, nkHostState::Alive);
  EXPECT_FALSE(listing.peerAttached) << "the peer left the plain pipe for its channel";
  EXPECT_EQ(listing.channels, nkHostChannels(host.pid()));
  ASSERT_EQ(listing.channels.size(), 1u);
  const std::string channel = listing.channels[0];
  EXPECT_FALSE(listed(channel)) << "a channel is listed with its host's pipe";

  host.signal(SIGKILL);
  EXPECT_TRUE(host.waitForExit().killedBy(SIGKILL));
  ASSERT_TRUE(listed(host.pipeName(), &listing));
  EXPECT_EQ(listing.host, nkHostState::Gone);
  // The channel is still listed under the dead host because the client has not closed its end yet.
  EXPECT_EQ(listing.channels, std::vector<std::string>{channel});
  // The peer's close removes its channel and what the killed host left of its pipe.
  client.reset();
  EXPECT_FALSE(nkSharedObjectsExist(channel));
  EXPECT_FALSE(listed(host.pipeName()));
}

// One base name is used with zero, one and two hosts. Only the middle case has an answer, and the
// other two are refused with the same kind.
TEST(PipeDirectory, OnlyRunningHostFindsTheOneHostOfItsBaseAndRefusesNoneOrSeveral) {
  const std::string base = nkTestName("only");
  auto none = peerErrorOf([&] { nkPeerClient::onlyRunningHost(base); });
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind(), Kind::NoHost);

  nkHostProcess first(base);
  EXPECT_EQ(nkPeerClient::onlyRunningHost(base), first.pipeName());
  EXPECT_EQ(nkPeerClient::onlyRunningHost(base), nkPeerClient::pipeNameFor(first.pid(), base));

  nkHostProcess second(base);
  auto several = peerErrorOf([&] { nkPeerClient::onlyRunningHost(base); });
  ASSERT_TRUE(several);
  EXPECT_EQ(several->kind(), Kind::NoHost);
  // The message has to name both hosts, so that the caller can choose one of them by its exact
  // name.
  EXPECT_NE(std::string(several->what()).find(first.pipeName()), std::string::npos) << several->what();
  EXPECT_NE(std::string(several->what()).find(second.pipeName()), std::string::npos) << several->what();
}

TEST(PipeChooser, TakesTheExactNameElseThePidElseTheOnlyRunningHost) {
  // These three calls need no running host: the name is taken as given or built from pid and base.
  // 0x1a2c is padded to eight digits, and the base defaults to "scene".
  EXPECT_EQ(nkChoosePipe(std::string("any_name"), std::nullopt), "any_name");
  EXPECT_EQ(nkChoosePipe(std::nullopt, 0x1a2c), "scene_00001a2c");
  EXPECT_EQ(nkChoosePipe(std::nullopt, 0x7fffffff, "mine"), "mine_7fffffff");

  const std::string base = nkTestName("chosen");
  const auto none = peerErrorOf([&] { nkChoosePipe(std::nullopt, std::nullopt, base); });
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind(), Kind::NoHost);
  nkHostProcess host(base);
  // With neither name nor pid, the choice falls to the one host running under the base.
  EXPECT_EQ(nkChoosePipe(std::nullopt, std::nullopt, base), host.pipeName());
}

TEST(PipeChooser, RefusesARequestThatContradictsItselfOrNamesNothing) {
  // The first two rows give an exact name together with a pid or another base, the next three
  // leave a name or base empty, and the last three have pids out of range: 0, a negative one, and
  // 2147483648, one more than the 0x7fffffff accepted above.
  const struct {
    std::optional<std::string> exactName;
    std::optional<long> hostPid;
    std::string base;
  } cases[] = {
      {"a_pipe", 42, kDefaultPipeBase},
      {"a_pipe", std::nullopt, "other"},
      {"", std::nullopt, kDefaultPipeBase},
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, 42, ""},
      {std::nullopt, 0, kDefaultPipeBase},
      {std::nullopt, -5, kDefaultPipeBase},
      {std::nullopt, 2147483648L, kDefaultPipeBase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exactName.value_or("(no name)") + " pid " + (c.hostPid ? std::to_string(*c.hostPid) : "-") +
                 " base \"" + c.base + "\"");
    EXPECT_THROW(nkChoosePipe(c.exactName, c.hostPid, c.base), std::invalid_argument);
  }
}

TEST(PipeDirectory, ExactNamedHostIsListedWithoutPid) {
  const std::string name = nkTestName("exact");
  nkHostProcess host(name, {"--exact"});
  EXPECT_EQ(host.pipeName(), name);
  nkPipeListing listing;
  ASSERT_TRUE(listed(name, &listing));
  // An exact name carries no pid to read back, hence -1. That the host is alive has to be found
  // out without it.
  EXPECT_EQ(listing.hostPid, -1);
  EXPECT_EQ(listing.host, nkHostState::Alive);
  nkPeerClient client(name, kPatientTimeout);
  EXPECT_FALSE(client.isRunning());
}

// Checks both directions on the same table: a name is built from the pid, and the pid is read back
// from the name. An empty base still leaves the underscore in front.
TEST(PipeDirectory, PipeNameCarriesThePidAsEightLowercaseHexDigits) {
  const struct {
    long pid;
    const char* base;
    const char* name;
  } cases[] = {
      {0x1a2c, "scene", "scene_00001a2c"},
      {1, "scene", "scene_00000001"},
      {0x7fffffff, "x", "x_7fffffff"},
      {0xabcdef, "", "_00abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nkPeerClient::pipeNameFor(c.pid, c.base), c.name);
    EXPECT_EQ(nkPipeDirectory::pidSuffix(c.name), c.pid) << c.name;
  }
}

TEST(PipeDirectory, NameWithoutAPidSuffixHasNone) {
  // Each name breaks the suffix in its own way: no suffix, four digits, an uppercase digit, no
  // underscore, a character that is not hex, an empty name, and seven digits.
  for (const char* name : {"scene", "scene_1a2c", "scene_00001A2C", "scene00001a2c", "scene_0000x1a2", "",
                           "_0000001"}) {
    EXPECT_EQ(nkPipeDirectory::pidSuffix(name), -1) << name;
  }
}

// A host of our own in a forked child that answers each request with the replies
// the test scripted, so the client can be shown replies no real host sends.
class ScriptedHost {
 public:
  using Reply = std::pair<std::string, std::string>;

  // Element i of answers holds the replies to the i-th message received. The constructor returns
  // only after the child reports its pipe open, so a client can attach right away.
  ScriptedHost(const std::string& name, std::vector<std::vector<Reply>> answers)
      : pipeName(name), host([name, answers](nkParentLink& link) { return serve(name, answers, link); }) {
    if (host.answer() != "open") throw std::runtime_error("the scripted host could not open " + name);
  }

  // The child may still be waiting for messages, so it is killed. A killed process removes nothing
  // itself, which is why the leftovers are cleared here.
  ~ScriptedHost() {
    host.kill(SIGKILL);
    nkRemoveLeftovers(pipeName);
  }

  // The destructor kills the child and removes its pipe, so a copy would do both a second time.
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

 private:
  static int serve(const std::string& name, const std::vector<std::vector<Reply>>& answers, nkParentLink& link) {
    nkMessagePipe end(name, nkPipeRole::Host);
    if (!end.open()) return 1;
    link.writeLine("open");
    // The helper ends this child should the test die first.
    while (end.otherSide() != nkLiveness::Alive) {
    }
    // Replies go by order alone; the request's key is never looked at. A test therefore has to
    // list an entry for every message the client sends, its own marker queries included.
    for (const std::vector<Reply>& replies : answers) {
      std::string key;
      std::string value;
      nkPipeMessage request = nkPipeMessage::intoStrings(key, value);
      if (!end.receive(request, 0)) return 0;
      for (const Reply& reply : replies) {
        // Pixel bytes go out with sendData, as the block of data that follows a size message;
        // other replies are sent as plain key and value.
        if (reply.first == kImageKey) {
          end.sendData(reply.first, reply.second.data(), reply.second.size(), 0);
        } else {
          nkPipeMessage message(reply.first, reply.second);
          end.send(message, 0);
        }
      }
    }
    std::string key;
    std::string value;
    nkPipeMessage request = nkPipeMessage::intoStrings(key, value);
    // Keeps the pipe open after the last scripted answer. If the child exited here, a client still
    // reading or closing could find its host gone.
    while (end.receive(request, 0)) {
    }
    return 0;
  }

  std::string pipeName;
  nkChildProcess host;
};

// What the client asks first of every host: a marker query that flushes whatever an
// earlier peer left in the pipe.
const std::vector<ScriptedHost::Reply> kMarkerAnswer = {{kIsRunningKey, kFalseValue}};

TEST(ScriptedReplies, RepliesWithOtherKeysAreSkippedWhileWaiting) {
  const std::string name = nkTestName("scripted");
  // The first entry answers the marker, the second answers hasScene with four replies of which
  // only the last has the right key. The isRunning reply among them is well formed, so it must be
  // rejected by its key.
  ScriptedHost host(name, {kMarkerAnswer,
                           {{kIsRunningKey, kTrueValue}, {"bogus", "x"}, {kImageInfoKey, nkFrameSizeText({1, 1})}, {kHasSceneKey, kTrueValue}}});
  nkPeerClient client(name, kPatientTimeout);
  EXPECT_TRUE(client.hasScene());
}

TEST(ScriptedReplies, YesNoAnswerOtherThanTrueOrFalseIsABadReply) {
  // The comparison is exact: other words, capitals, an empty value and a trailing space are all
  // refused. A new host is made per value, as a script of answers serves one client.
  for (const char* answer : {"yes", "TRUE", "", "true "}) {
    const std::string name = nkTestName("scripted");
    ScriptedHost host(name, {kMarkerAnswer, {{kHasSceneKey, answer}}});
    nkPeerClient client(name, kPatientTimeout);
    const auto error = peerErrorOf([&] { client.hasScene(); });
    ASSERT_TRUE(error) << answer;
    EXPECT_EQ(error->kind(), Kind::BadReply) << answer;
  }
}

TEST(ScriptedReplies, MalformedSizeTextIsABadReplyAndTheImageAfterItIsDropped) {
  // One text the parser refuses and one of a frame past the limit; the parser's own
  // cases are with the protocol.
  for (const char* sizeText : {"2x2x3", "50000x50000x4"}) {
    // 50000 x 50000 x 4 would be 10,000,000,000 bytes, so that size has to be refused before
    // memory is asked for. The 16 bytes sent after it stand for the image that the client no
    // longer wants.
    const std::string name = nkTestName("scripted");
    // renderImage; then the marker query with which the client catches up; then hasScene.
    ScriptedHost host(name, {kMarkerAnswer,
                             {{kImageInfoKey, sizeText}, {kImageKey, std::string(16, 'p')}},
                             kMarkerAnswer,
                             {{kHasSceneKey, kTrueValue}}});
    nkPeerClient client(name, kPatientTimeout);
    const auto error = peerErrorOf([&] { client.renderImage(); });
    ASSERT_TRUE(error) << sizeText;
    EXPECT_EQ(error->kind(), Kind::BadReply) << sizeText;
    EXPECT_NE(std::string(error->what()).find(kImageInfoKey), std::string::npos) << error->what();
    // True only if the client catches up after the error: the unread image is passed over on the
    // way to the marker's answer, and this query then gets its own.
    EXPECT_TRUE(client.hasScene()) << sizeText;
  }
}

TEST(PeerClientMove, MovedFromClientRefusesRequestsAndTheMovedToOneWorks) {
  nkHostProcess host(nkTestName("peer"));
  nkPeerClient first(host.pipeName(), kPatientTimeout);
  // The connection passes to the second client; the first remains a valid object with no pipe, and
  // the calls below must report that and not crash.
  nkPeerClient second(std::move(first));
  EXPECT_FALSE(second.hasScene());
  // NOLINTBEGIN(bugprone-use-after-move)
  const std::vector<std::pair<const char*, std::function<void()>>> requests = {
      {"hasScene", [&] { first.hasScene(); }},
      {"isRunning", [&] { first.isRunning(); }},
      {"runPython", [&] { first.runPython("pass"); }},
      {"runPythonChecked", [&] { first.runPythonChecked("pass"); }},
      {"canCheckScripts", [&] { first.canCheckScripts(); }},
      {"renderImage", [&] { first.renderImage(); }},
      {"fetchFrame", [&] { first.fetchFrame(); }},
      {"sharedFrame", [&] { first.sharedFrame(); }},
  };
  for (const auto& [request, call] : requests) {
    const auto error = peerErrorOf(call);
    ASSERT_TRUE(error) << request;
    EXPECT_EQ(error->kind(), Kind::NoHost) << request;
  }
  // Has no effect on a client without a pipe: the timeout read back below is still 0 and not the 1
  // s given here.
  first.setTimeout(1s);
  EXPECT_FALSE(first.offersSharedFrames());
  EXPECT_EQ(first.pipeName(), "");
  EXPECT_EQ(first.timeout(), 0ms);
  // NOLINTEND(bugprone-use-after-move)
  EXPECT_EQ(second.pipeName(), host.pipeName());
  // Checked after the call on the moved-from client, so it also shows that the two no longer share
  // any setting.
  EXPECT_EQ(second.timeout(), kPatientTimeout);
}

}  // namespace
