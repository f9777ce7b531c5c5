// Each failure named by its cause, against the demo host in a child process: the
// client's kind, the tool's exit code and the text that tells the cause.
#include <nkpipe/nkPeerClient.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "nkPeerTestSupport.h"

using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;
using nkpipe::nkPeerErrorKindName;

namespace {

using namespace std::chrono_literals;
using Kind = nkPeerError::Kind;

// So long that a failure which waited for it instead of being answered would show.
constexpr auto kPatientTimeout = 30s;

// The tool's documented exit codes.
constexpr int kRequestFailed = 9;
constexpr int kOutOfResources = 11;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct NoFrameCase {
  const char* label;
  const char* script;
  // What fetchFrame gets from the plain request it falls back to: its error's kind,
  // or none for an empty frame.
  std::optional<Kind> fetched;
};

void PrintTo(const NoFrameCase& run, std::ostream* out) { *out << run.label; }

class HostWithNoFrameToLend : public ::testing::TestWithParam<NoFrameCase> {};

// The host answers at once that it has no frame to lend, with its reason: no request
// waits out its timeout, and the tool exits as for any request the host failed on.
TEST_P(HostWithNoFrameToLend, RefusesASharedFrameAsAFailedRequestWithItsReason) {
  nkHostProcess host(nkTestName("causes"));
  {
    nkPeerClient client(host.pipeName(), kPatientTimeout);
    client.runPython(std::string("import nkhost\n") + GetParam().script + "\n");
    for (unsigned inFlight : {1u, 2u}) {
      const auto error = peerErrorOf([&] { client.sharedFrame(inFlight); });
      ASSERT_TRUE(error) << "in flight " << inFlight;
      EXPECT_EQ(error->kind(), Kind::RequestFailed) << error->what();
      EXPECT_TRUE(contains(error->what(), "no frame to lend")) << error->what();
      EXPECT_TRUE(contains(error->what(), "\"renderImage\"")) << error->what();
    }
    const auto fetched = peerErrorOf([&] { EXPECT_TRUE(client.fetchFrame().pixels.empty()); });
    EXPECT_EQ(fetched ? std::optional<Kind>(fetched->kind()) : std::nullopt, GetParam().fetched)
        << (fetched ? fetched->what() : "an empty frame");
    EXPECT_FALSE(client.hasScene()) << "the client is still in step";
  }
  const nkToolRun bench = nkRunTool({"--pipe", host.pipeName(), "bench", "--shared", "--frames", "1"});
  EXPECT_EQ(bench.exitCode, kRequestFailed) << bench.err;
  EXPECT_TRUE(contains(bench.err, "no frame to lend")) << bench.err;
}

INSTANTIATE_TEST_SUITE_P(
    EachCause, HostWithNoFrameToLend,
    ::testing::Values(NoFrameCase{"NoRenderWidget", "nkhost.set_render_widget(False)", Kind::RequestFailed},
                      NoFrameCase{"SizeZero", "nkhost.set_frame_size(0, 0)", std::nullopt},
                      NoFrameCase{"BeyondTheFrameLimit", "nkhost.set_frame_size(23171, 23170)", Kind::RequestFailed}),
    [](const auto& info) { return std::string(info.param.label); });

struct BadArgumentCase {
  const char* label;
  void (*request)(nkPeerClient&);
};

void PrintTo(const BadArgumentCase& run, std::ostream* out) { *out << run.label; }

class RequestWithABadArgument : public ::testing::TestWithParam<BadArgumentCase> {};

// A value the request cannot take is the caller's error, of a kind of its own, and
// leaves the client usable.
TEST_P(RequestWithABadArgument, IsRefusedAsBadArgumentAndTheClientGoesOn) {
  nkHostProcess host(nkTestName("causes"));
  nkPeerClient client(host.pipeName(), kPatientTimeout);
  const auto error = peerErrorOf([&] { GetParam().request(client); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::BadArgument) << error->what();
  EXPECT_EQ(client.renderImage().width, 640);
  EXPECT_EQ(client.sharedFrame(2).width(), 640);
}

INSTANTIATE_TEST_SUITE_P(
    EachArgument, RequestWithABadArgument,
    ::testing::Values(BadArgumentCase{"NoFramesInFlight", [](nkPeerClient& c) { c.sharedFrame(0); }},
                      BadArgumentCase{"ThreeFramesInFlight", [](nkPeerClient& c) { c.sharedFrame(3); }},
                      BadArgumentCase{"NoBufferForTheFrame",
                                      [](nkPeerClient& c) {
                                        c.renderImageInto([](std::int32_t, std::int32_t) -> std::uint8_t* {
                                          return nullptr;
                                        });
                                      }}),
    [](const auto& info) { return std::string(info.param.label); });

// The lowest descriptor number that is free (a new descriptor takes the lowest): with
// the limit just above it, a process can open one more file and no second.
int lowestFreeDescriptor() {
  const int fd = ::dup(STDERR_FILENO);
  if (fd >= 0) ::close(fd);
  return fd;
}

// Out of descriptors, a peer is told so, not that no host has the pipe open: in a
// forked client and in the tool.
TEST(PeerOutOfDescriptors, IsToldSoInsteadOfNoHost) {
#ifdef NK_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime opens descriptors of its own to read memory it checks, so a process "
                  "out of them fails the runtime's checks before ours";
#endif
  nkHostProcess host(nkTestName("causes"));
  nkChildProcess child([&host](nkParentLink& test) -> int {
    const auto error = peerErrorOf([&] {
      const int free = lowestFreeDescriptor();
      const rlimit limit{static_cast<rlim_t>(free + 1), static_cast<rlim_t>(free + 1)};
      if (free < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("cannot set the limit");
      nkPeerClient client(host.pipeName(), kPatientTimeout);
    });
    test.writeLine(error ? std::string(nkPeerErrorKindName(error->kind())) + " " + error->what() : "attached");
    return 0;
  });
  const std::string line = child.answer();
  EXPECT_EQ(line.rfind("OutOfResources ", 0), 0u) << line;
  EXPECT_TRUE(contains(line, "EMFILE")) << line;

  // Only the standard streams open and room for one more: the loader opens one
  // library at a time, the attach needs two files at once.
  const std::string closeAllButTheStandardStreams =
      "for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\"; done; ";
  const nkToolRun run = nkRunProgram(
      "/bin/bash",
      {"-c", closeAllButTheStandardStreams + "ulimit -n 4; exec \"$0\" --pipe \"$1\" bench --shared --frames 1",
       NK_TOOL_EXECUTABLE, host.pipeName()},
      "");
  EXPECT_EQ(run.exitCode, kOutOfResources) << run.err;
  EXPECT_TRUE(contains(run.err, "too many files open (EMFILE)")) << run.err;
  EXPECT_FALSE(contains(run.err, "no host")) << run.err;
}

// Sets this process's soft limit of descriptors, keeping the hard one so that it can be
// raised again; returns the soft limit it had.
rlim_t setDescriptorLimit(rlim_t soft) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("cannot read the descriptor limit");
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = soft;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("cannot set the descriptor limit");
  return before;
}

std::string outcomeOf(const std::optional<nkPeerError>& error) {
  return error ? std::string(nkPeerErrorKindName(error->kind())) + " " + error->what() : "none";
}

// A peer that had the descriptors to attach to the plain pipe but not to join the
// private channel the host made for it is told so, not that no host has it open.
TEST(PeerOutOfDescriptors, JoiningItsPrivateChannelIsToldSo) {
#ifdef NK_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  nkHostProcess host(nkTestName("causes"));
  nkChildProcess child([&host](nkParentLink& test) -> int {
    const int free = lowestFreeDescriptor();
    // One descriptor more at each try: the first failure past the plain pipe is the channel's.
    std::string outcome = "joined without a failure at the channel";
    for (int extra = 1; extra <= 32; ++extra) {
      setDescriptorLimit(static_cast<rlim_t>(free + extra));
      const auto error = peerErrorOf([&] { nkPeerClient client(host.pipeName(), kPatientTimeout); });
      if (!error) break;
      if (contains(error->what(), "private channel")) {
        outcome = outcomeOf(error);
        break;
      }
    }
    test.writeLine(outcome);
    return 0;
  });
  const std::string line = child.answer();
  EXPECT_EQ(line.rfind("OutOfResources ", 0), 0u) << line;
  EXPECT_TRUE(contains(line, "EMFILE")) << line;
}

// Out of descriptors when a lent frame's segment is to be mapped: OutOfResources, the
// frame still comes through the queues, and once descriptors are free again frames are
// lent again.
TEST(PeerOutOfDescriptors, MappingAFrameSegmentIsToldSoAndTriedAgainLater) {
#ifdef NK_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  nkHostProcess host(nkTestName("causes"));
  nkChildProcess child([&host](nkParentLink& test) -> int {
    nkPeerClient client(host.pipeName(), kPatientTimeout);
    const rlim_t before = setDescriptorLimit(static_cast<rlim_t>(lowestFreeDescriptor()));
    const auto error = peerErrorOf([&] { client.sharedFrame(); });
    const nkpipe::nkFrame fetched = client.fetchFrame();
    setDescriptorLimit(before);
    const nkpipe::nkFrameView view = client.sharedFrame();
    test.writeLine(outcomeOf(error));
    test.writeLine(std::to_string(fetched.width) + "x" + std::to_string(fetched.height) + " " +
                   std::to_string(view.width()) + "x" + std::to_string(view.height()));
    return 0;
  });
  const std::string refused = child.answer();
  EXPECT_EQ(refused.rfind("OutOfResources ", 0), 0u) << refused;
  EXPECT_TRUE(contains(refused, "EMFILE")) << refused;
  EXPECT_EQ(child.answer(), "640x480 640x480");
}

}  // namespace
