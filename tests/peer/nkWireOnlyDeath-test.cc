// Ends written from the wire format alone that die or pause while they make a pipe,
// against ours: the OS's account of who maps the control block tells our ends what the
// wire's counts cannot, that every such end has gone, or that one is still being made.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/interprocess/managed_shared_memory.hpp>

#include "nkMapsEvidence.h"
#include "nkMessagePipe.h"
#include "nkPeerTestSupport.h"
#include "nkTestName.h"
#include "nkWireOnlyEnd.h"
#include "nkWaitUntil.h"

namespace bip = boost::interprocess;

namespace {

constexpr int kPatienceMs = 20000;

struct Counts {
  std::uint64_t id = 0;
  std::uint32_t ref = 0;
  bool operator==(const Counts& other) const { return id == other.id && ref == other.ref; }
};

Counts countsOf(const std::string& pipeName) {
  bip::managed_shared_memory block(bip::open_only, pipeName.c_str());
  return {*block.find<std::uint64_t>("id").first, *block.find<std::uint32_t>("ref").first};
}

ino_t inodeOf(const std::string& pipeName) {
  struct stat status;
  return ::stat(("/dev/shm/" + pipeName).c_str(), &status) == 0 ? status.st_ino : 0;
}

// A child process with a wire-only end on the pipe. It says which side it took, then
// answers "ask" with the host's reply to "hasScene", and "frame" by asking for a frame
// of 640 x 480 (more chunks than a queue holds), reading only its size; with
// `pauseAt`, it first stops itself at that step of its open (SIGSTOP) once it has
// said "paused".
class PlainEnd : public nkChildProcess {
 public:
  PlainEnd(const std::string& pipeName, std::optional<nkWireOnlyEnd::Step> pauseAt = std::nullopt)
      : nkChildProcess([pipeName, pauseAt](nkParentLink& parent) {
          nkWireOnlyEnd end(pipeName, [&](nkWireOnlyEnd::Step step) {
            if (step != pauseAt) return;
            parent.writeLine("paused");
            ::raise(SIGSTOP);
          });
          parent.writeLine(end.isSecondary() ? "secondary" : "primary");
          for (std::string line; parent.readLine(line);) {
            if (line == "frame") {
              end.send("python", "import nkhost\nnkhost.set_frame_size(640, 480)\n");
              end.send("renderImage");
            } else {
              end.send("hasScene");
            }
            std::string key, value;
            parent.writeLine(end.receive(key, value, kPatienceMs) ? key + " " + value : "(nothing)");
          }
          return 0;
        }) {
    if (pauseAt) {
      if (answer() != "paused") throw std::runtime_error("the plain end did not pause");
      siginfo_t info{};
      if (::waitid(P_PID, pid(), &info, WSTOPPED | WNOWAIT) != 0) throw std::runtime_error("waitid");
    } else {
      side = answer();
    }
  }
  // Lets a paused end go on; the side it took.
  void goOn() {
    ::kill(pid(), SIGCONT);
    side = answer();
  }
  std::string side;
};

// The OS's account is what these tests show; where it cannot be had, the counts
// alone decide, as they did before it.
#define SKIP_UNLESS_THE_OS_TELLS()                                                  \
  if (!nkMapsCanTellUnused()) GTEST_SKIP() << "the OS cannot tell this user that nobody maps a pipe"

// The key of a queue message that begins a message, empty for any other.
std::string firstKeyOf(const std::vector<std::uint8_t>& chunk) {
  std::uint32_t flags = 0;
  std::uint64_t length = 0;
  std::memcpy(&flags, chunk.data(), sizeof flags);
  std::memcpy(&length, chunk.data() + 4, sizeof length);
  if (!(flags & 1) || length > chunk.size() - 12) return "";
  return std::string(reinterpret_cast<const char*>(chunk.data() + 12), length);
}

struct KilledCase {
  const char* what;
  bool openedFirst;  // before the host, which then takes the secondary side until it is alone
  bool midReply;     // while the host sends it a frame it does not read
};

class PlainPeerKilled : public testing::TestWithParam<KilledCase> {};

// Its count stays in "ref" and, as the secondary side, its identity in "id": our host
// learns from the OS that nobody maps the pipe but itself, clears both with whatever
// was queued for it, gives up a reply in progress, and the next plain peer on the same
// exact name takes the secondary side and reads the answer to its own request first.
TEST_P(PlainPeerKilled, TheNextPlainPeerTakesTheSecondarySideAndIsAnswered) {
  SKIP_UNLESS_THE_OS_TELLS();
  const KilledCase& c = GetParam();
  const nkScopedTestName pipe{"killed"};
  std::unique_ptr<PlainEnd> first;
  if (c.openedFirst) first = std::make_unique<PlainEnd>(pipe.name());
  nkHostProcess host(pipe.name(), {"--exact"});
  if (!first) first = std::make_unique<PlainEnd>(pipe.name());
  EXPECT_EQ(first->side, c.openedFirst ? "primary" : "secondary");
  EXPECT_EQ(first->ask("ask"), "hasScene false");
  if (c.midReply) {
    EXPECT_EQ(first->ask("frame"), "imageInfo 640x480x4");
  }

  EXPECT_TRUE(first->kill().killedBy(SIGKILL));
  ASSERT_TRUE(nkWaitUntil([&] { return countsOf(pipe.name()) == Counts{0, 1}; }))
      << "id " << countsOf(pipe.name()).id << ", ref " << countsOf(pipe.name()).ref << "; the host said: " << host.errors();
  nkWireOnlyEnd next(pipe.name());
  EXPECT_TRUE(next.isSecondary());
  next.send("hasScene");
  std::vector<std::uint8_t> chunk;
  ASSERT_TRUE(next.receiveChunk(chunk, kPatienceMs));
  EXPECT_EQ(firstKeyOf(chunk), "hasScene") << "the next peer read what was sent for the one that died";
}

INSTANTIATE_TEST_SUITE_P(Killed, PlainPeerKilled,
                         testing::Values(KilledCase{"AfterTheHostOpened", false, false},
                                         KilledCase{"BeforeTheHostOpened", true, false},
                                         KilledCase{"WhileTheHostSendsItAFrame", false, true}),
                         [](const testing::TestParamInfo<KilledCase>& info) { return info.param.what; });

// A plain end stopped while it makes the pipe: having made the control block, it is
// not counted in "ref" yet, and our host joins its objects instead of taking them for
// leftovers; holding "mutex", it makes our host's open give up within its patience.
// Either way nothing of it is removed, and once it goes on it is answered.
TEST(PlainEndPausedWhileMakingThePipe, HasItsObjectsKeptAndIsAnswered) {
  SKIP_UNLESS_THE_OS_TELLS();
  for (const auto step : {nkWireOnlyEnd::Step::BlockMade, nkWireOnlyEnd::Step::Counting}) {
    const bool holdsMutex = step == nkWireOnlyEnd::Step::Counting;
    SCOPED_TRACE(holdsMutex ? "holding \"mutex\"" : "before \"mutex\"");
    const nkScopedTestName pipe{"paused"};
    PlainEnd plain(pipe.name(), step);
    const ino_t made = inodeOf(pipe.name());
    ASSERT_NE(made, 0u);
    EXPECT_EQ(countsOf(pipe.name()).ref, 0u);
    std::unique_ptr<nkHostProcess> host;
    if (holdsMutex) {
      const nkToolRun refused = nkRunHostProgram({"--name", pipe.name(), "--exact"});
      EXPECT_EQ(refused.exitCode, 1) << refused.err;
      EXPECT_NE(refused.err.find("\"mutex\""), std::string::npos) << refused.err;
    } else {
      host = std::make_unique<nkHostProcess>(pipe.name(), std::vector<std::string>{"--exact"});
    }
    EXPECT_EQ(inodeOf(pipe.name()), made) << "the plain end's control block was removed";
    plain.goOn();
    if (!host) host = std::make_unique<nkHostProcess>(pipe.name(), std::vector<std::string>{"--exact"});
    EXPECT_EQ(plain.side, holdsMutex ? "primary" : "secondary");
    EXPECT_EQ(plain.ask("ask"), "hasScene false");
    EXPECT_EQ(inodeOf(pipe.name()), made);
  }
}

// An end of ours that opens after every earlier end died starts afresh, whatever the
// dead plain ends left in "ref" and "id"; and one that closes as the last live end
// removes the objects, whatever they left.
TEST(OurEndAfterThePlainEndsDied, OpensAfreshAndAsTheLastToCloseRemovesThePipe) {
  SKIP_UNLESS_THE_OS_TELLS();
  const nkScopedTestName pipe{"afresh"};
  {
    PlainEnd primary(pipe.name());
    PlainEnd secondary(pipe.name());
    ASSERT_EQ(secondary.side, "secondary");
    secondary.kill();
    primary.kill();
  }
  const ino_t left = inodeOf(pipe.name());
  EXPECT_EQ(countsOf(pipe.name()).ref, 2u);
  {
    nkMessagePipe ours(pipe.name(), nkPipeRole::Host);
    ours.attach();
    EXPECT_FALSE(ours.isSecondarySide());
    EXPECT_NE(inodeOf(pipe.name()), left) << "the dead ends' objects were joined";
    EXPECT_EQ(countsOf(pipe.name()), (Counts{0, 1}));

    PlainEnd peer(pipe.name());
    EXPECT_EQ(peer.side, "secondary");
    peer.kill();
    EXPECT_EQ(countsOf(pipe.name()).ref, 2u);
  }
  EXPECT_FALSE(nkSharedObjectsExist(pipe.name())) << "the last end to close left the pipe";
}

}  // namespace
