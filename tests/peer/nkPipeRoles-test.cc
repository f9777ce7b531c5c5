// Roles and objects as a hostile user tries them: a second host, a racing reopen, a
// fork, a host that left, names beside other pipes' objects, a user's own object, a
// full /dev/shm, and what killed hosts leave behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/interprocess/ipc/message_queue.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nkpipe/nkPeerClient.h>
#include "nkHeldSegments.h"
#include "nkMessagePipe.h"
#include "nkPeerTestSupport.h"
#include "nkPipeObjects.h"
#include "nkPipeSweeper.h"
#include "nkPipeProtocol.h"
#include "nkPrivateSharedMemory.h"
#include "nkWaitUntil.h"

using nkpipe::nkHostState;
using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;
using nkpipe::nkPipeListing;

namespace bip = boost::interprocess;
using namespace std::chrono_literals;
using Kind = nkPeerError::Kind;

namespace {

std::optional<Kind> errorKindOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const nkPeerError& error) {
    return error.kind();
  }
  return std::nullopt;
}

std::optional<nkPipeListing> listingOf(const std::string& name) {
  for (const nkPipeListing& listing : nkPeerClient::listPipes())
    if (listing.name == name) return listing;
  return std::nullopt;
}

bool exists(const std::string& object) { return ::access(("/dev/shm/" + object).c_str(), F_OK) == 0; }

TEST(Roles, SecondHostOnALiveNameIsRefusedWithItsOwnExitStatus) {
  const std::string name = nkTestName("roles");
  nkHostProcess first(name, {"--exact"});
  const nkToolRun second = nkRunHostProgram({"--name", name, "--exact"});
  EXPECT_EQ(second.exitCode, 3) << second.err;
  EXPECT_NE(second.err.find("nkhost: another host has pipe " + name + " open"), std::string::npos) << second.err;
  nkPeerClient client(name, 20s);
  EXPECT_FALSE(client.hasScene());
}

TEST(Roles, HostStaysTheHostThroughARaceOfAttachesAndReopens) {
  const std::string name = nkTestName("race");
  nkHostProcess host(name, {"--exact"});
  std::atomic<bool> done{false};
  std::thread attacher([&] {
    for (int round = 0; round < 200 && !done; ++round) {
      try {
        nkPeerClient client(name, 500ms);
      } catch (const nkPeerError&) {
        // NoHost while the host reopens, Busy beside the tool: both are the race's.
      }
    }
  });
  for (int round = 0; round < 30; ++round)
    nkRunTool({"--pipe", name, "--timeout", "500", "python", "-c", "import nkhost\nnkhost.fail_update('race')"});
  done = true;
  attacher.join();
  // The host ends the race as the host: a fresh peer is answered and the listing
  // shows it alive.
  ASSERT_TRUE(nkWaitUntil([&] {
    const auto listing = listingOf(name);
    return listing && listing->host == nkHostState::Alive;
  }));
  std::optional<nkPeerClient> client(std::in_place, name, 20s);
  EXPECT_FALSE(client->hasScene());
  const auto listing = listingOf(name);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->host, nkHostState::Alive);
  EXPECT_EQ(listing->channels.size(), 1u);
}

TEST(Roles, ForkedChildNeitherHoldsNorReleasesTheParentsEnd) {
  const std::string name = nkTestName("fork");
  nkHostProcess host(name, {"--exact"});
  auto client = std::make_unique<nkPeerClient>(name, 20s);
  EXPECT_FALSE(client->hasScene());
  nkChildProcess child([&client](nkParentLink&) {
    // The child's copy says why it cannot ask, then goes, touching nothing of the pipe.
    bool toldWhy = false;
    try {
      client->hasScene();
    } catch (const nkPeerError& error) {
      toldWhy = error.kind() == Kind::HostGone && std::string(error.what()).find("was forked from") != std::string::npos;
    }
    client.reset();
    return toldWhy ? 0 : 1;
  });
  EXPECT_EQ(child.wait().text(), "exit 0");
  const std::vector<std::string> channels = nkHostChannels(host.pid());
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_TRUE(nkInspectPipe(channels[0]).peerEnd);
  EXPECT_FALSE(client->isRunning());
  client.reset();
  // The parent's close ends the channel, and its objects go with it.
  const nkPipeObjectNames objects = nkPipeObjectsOf(channels[0]);
  EXPECT_TRUE(nkWaitUntil([&] {
    return !nkSharedObjectExists(objects.controlBlock) && !nkSharedObjectExists(objects.firstQueue) &&
           !nkSharedObjectExists(objects.secondQueue);
  }));
  const nkToolRun run = nkRunTool({"--pipe", name, "--timeout", "1000", "has-scene"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
}

TEST(Roles, RequestAfterTheHostLeftIsHostGoneAndTheNextHostRunsNothingOld) {
  const std::string name = nkTestName("left");
  const std::string marker = "/tmp/" + name + ".marker";
  // Hosts without channels, so that the peer stays on the pipe the script is queued in.
  std::optional<nkHostProcess> first(std::in_place, name, std::vector<std::string>{"--exact", "--channels", "0"});
  nkPeerClient client(name, 20s);
  EXPECT_FALSE(client.hasScene());
  EXPECT_EQ(first->stop().exitCode(), 0);
  first.reset();
  EXPECT_EQ(errorKindOf([&] { client.runPython("open('" + marker + "', 'w')"); }), Kind::HostGone);

  // A script queued by hand for the host that left, as a peer that misses the
  // host's leave would.
  nkMessagePipe sender(name);
  ASSERT_TRUE(sender.open());
  bip::message_queue requests(bip::open_only, nkPipeObjectsOf(name).firstQueue.c_str());
  nkPipeMessage script(kPythonKey, "open('" + marker + "', 'w')");
  std::array<std::uint8_t, kQueueMessageSize> chunk{};
  script.writeChunk(chunk.data());
  requests.send(chunk.data(), chunk.size(), 0);

  nkHostProcess next(name, {"--exact", "--channels", "0"});
  EXPECT_EQ(errorKindOf([&] { client.hasScene(); }), Kind::HostGone) << "the old peer carried on with a new host";
  EXPECT_EQ(requests.get_num_msg(), 0u);
  EXPECT_FALSE(::access(marker.c_str(), F_OK) == 0) << "the new host ran what was queued for the old one";
  ::unlink(marker.c_str());
}

TEST(Names, NameBesideAnotherPipesObjectsIsRefusedInEitherOrder) {
  // The pipe named after another's first queue, then the pipe whose second queue is
  // another's name: in each, the later host meets the earlier pipe's object.
  for (bool queueNamedFirst : {false, true}) {
    const std::string base = nkTestName("near");
    const std::string first = queueNamedFirst ? nkPipeObjectsOf(base).secondQueue : base;
    const std::string second = queueNamedFirst ? base : nkPipeObjectsOf(base).firstQueue;
    const std::string refusal = queueNamedFirst ? "shared object " + first + " is not a pipe's queue"
                                                : "shared object " + second + " is not a pipe's control block";
    SCOPED_TRACE(first + " then " + second);
    const auto firstCleanup = nkScopedTestName::exactly(first);
    const auto secondCleanup = nkScopedTestName::exactly(second);
    nkHostProcess host(first, {"--exact"});
    const nkToolRun refused = nkRunHostProgram({"--name", second, "--exact"});
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_NE(refused.err.find(refusal), std::string::npos) << refused.err;
    const nkToolRun peer = nkRunTool({"--pipe", second, "--timeout", "1000", "has-scene"});
    EXPECT_EQ(peer.exitCode, 3) << peer.err;
    nkPeerClient client(first, 20s);
    EXPECT_FALSE(client.hasScene());
  }
}

TEST(Names, UsersOwnObjectAtTheNameIsLeftUntouched) {
  const nkScopedTestName scopedName{"own"};
  const std::string& name = scopedName;
  const std::string data = "not a pipe's, but this user's";
  for (const std::string& object : {name, nkPipeObjectsOf(name).secondQueue}) {
    const int fd = ::shm_open(("/" + object).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  const nkToolRun refused = nkRunHostProgram({"--name", name, "--exact"});
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_NE(refused.err.find("shared object " + name + " is not a pipe's control block"), std::string::npos)
      << refused.err;
  for (const std::string& object : {name, nkPipeObjectsOf(name).secondQueue}) {
    const int fd = ::shm_open(("/" + object).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0) << object << " was removed";
    std::string kept(data.size() + 1, '\0');
    EXPECT_EQ(::read(fd, &kept[0], kept.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  EXPECT_FALSE(exists(nkPipeObjectsOf(name).firstQueue));
}

std::string objectsLeft() {
  std::string left;
  if (DIR* directory = ::opendir("/dev/shm")) {
    while (const dirent* entry = ::readdir(directory))
      if (entry->d_name[0] != '.') left += std::string(" ") + entry->d_name;
    ::closedir(directory);
  }
  return left;
}

// Hosts of that base, each killed once all have opened. The objects stay until the
// processes' owners go (their destructors remove what is left).
std::vector<std::unique_ptr<nkHostProcess>> killedHosts(const std::string& base, int count,
                                                        std::vector<std::string>& names) {
  std::vector<std::unique_ptr<nkHostProcess>> hosts;
  for (int i = 0; i < count; ++i) hosts.push_back(std::make_unique<nkHostProcess>(base));
  for (auto& host : hosts) {
    names.push_back(host->pipeName());
    host->signal(SIGKILL);
    host->waitForExit();
  }
  return hosts;
}

TEST(Leftovers, KilledHostsAreReclaimedByCleanAndByTheNextHostOfTheirName) {
  const std::string outcome = nkInPrivateSharedMemory("64m", [] {
    std::string failures;
    const auto expect = [&](bool holds, const std::string& what) {
      if (!holds) failures += what + "; ";
    };
    const std::string base = nkTestName("killed");
    std::vector<std::string> names;
    const auto killed = killedHosts(base, 3, names);
    for (const std::string& name : names) {
      const auto listing = listingOf(name);
      expect(listing && listing->host == nkHostState::Gone, name + " not listed as gone");
    }
    nkHostProcess live(nkTestName("live"));
    // A killed host's frame segment goes with its pipe; a live one's stays. The dead
    // one comes last, since making a segment clears the leftovers.
    nkChildProcess liveMaker = nkSegmentMaker();
    const std::string liveSegment = liveMaker.answer();
    nkChildProcess deadMaker = nkSegmentMaker();
    const std::string deadSegment = deadMaker.answer();
    deadMaker.kill(SIGKILL);
    names.push_back(deadSegment);
    const nkToolRun dry = nkRunTool({"clean", "--dry-run"});
    expect(dry.exitCode == 0, "clean --dry-run: " + dry.err);
    for (const std::string& name : names) {
      expect(dry.out.find("would remove " + name + "\n") != std::string::npos, "dry run missed " + name);
      expect(exists(name), "dry run removed " + name);
    }
    expect(dry.out.find(live.pipeName()) == std::string::npos, "dry run named the live pipe");
    expect(dry.out.find(liveSegment) == std::string::npos, "dry run named the live segment");
    const nkToolRun clean = nkRunTool({"clean"});
    expect(clean.exitCode == 0, "clean: " + clean.err);
    for (const std::string& name : names) expect(!exists(name), "clean left " + name);
    expect(exists(live.pipeName()) && listingOf(live.pipeName())->host == nkHostState::Alive,
           "clean touched the live pipe");
    expect(exists(liveSegment), "clean removed the live segment");

    std::vector<std::string> again;
    const auto killedAgain = killedHosts(base, 2, again);
    nkHostProcess next(base);
    for (const std::string& name : again) expect(!exists(name), "the next host left " + name);
    expect(exists(next.pipeName()), "the next host has no pipe");
    return failures;
  });
  if (outcome.rfind("skip ", 0) == 0) GTEST_SKIP() << "no mount namespace for a /dev/shm of the test's own: " << outcome;
  EXPECT_EQ(outcome, "");
}

// What a maker killed half-way through making a control block leaves: the file not
// yet sized, or sized with the library's mark not yet saying "finished". Every end of
// ours refuses it within its open's patience, naming it, instead of waiting in the
// library's open for minutes; the listing and the clean-up pass it by and leave it.
TEST(Leftovers, ControlBlockLeftUnfinishedIsRefusedByEveryEndAndLeftAlone) {
  const struct {
    const char* what;
    off_t size;
    std::uint32_t mark;
  } cases[] = {{"unsized", 0, 0}, {"sized", kControlBlockSize, 0}, {"being built", kControlBlockSize, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const nkScopedTestName scopedName{"unfinished"};
    const std::string& name = scopedName;
    const nkPipeObjectNames objects = nkPipeObjectsOf(name);
    for (const std::string* queue : {&objects.firstQueue, &objects.secondQueue})
      bip::message_queue(bip::create_only, queue->c_str(), kQueueDepth, kQueueMessageSize);
    const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    if (c.size != 0) {
      ASSERT_EQ(::pwrite(fd, &c.mark, sizeof c.mark, 0), static_cast<ssize_t>(sizeof c.mark));
    }
    ::close(fd);

    try {
      nkPeerClient peer(name, 1s);
      ADD_FAILURE() << "the peer attached";
    } catch (const nkPeerError& error) {
      EXPECT_EQ(error.kind(), Kind::NoHost);
      EXPECT_NE(std::string(error.what()).find("shared object " + name + " is unfinished"), std::string::npos)
          << error.what();
    }
    const nkToolRun host = nkRunHostProgram({"--name", name, "--exact"});
    EXPECT_EQ(host.exitCode, 1) << host.err;
    EXPECT_NE(host.err.find("shared object " + name + " is unfinished"), std::string::npos) << host.err;
    EXPECT_TRUE(listingOf(name).has_value());
    const nkToolRun clean = nkRunTool({"clean", "--prefix", name});
    EXPECT_EQ(clean.exitCode, 0) << clean.err;
    EXPECT_EQ(clean.out.find(name), std::string::npos) << clean.out;
    EXPECT_TRUE(exists(name));
  }
}

// Room for the control block and one queue only.
TEST(Leftovers, FullSharedMemorySaysSoAndLeavesNothing) {
  const std::string outcome = nkInPrivateSharedMemory("1500k", [] {
    nkMessagePipe end("full", nkPipeRole::Host);
    try {
      end.attach();
      return std::string("the open succeeded");
    } catch (const std::system_error& failure) {
      std::string failures;
      if (std::string(failure.what()).find(std::strerror(ENOSPC)) == std::string::npos)
        failures += std::string("the error says ") + failure.what() + "; ";
      const std::string left = objectsLeft();
      if (!left.empty()) failures += "left behind:" + left;
      return failures;
    }
  });
  if (outcome.rfind("skip ", 0) == 0) GTEST_SKIP() << "no mount namespace for a small /dev/shm: " << outcome;
  EXPECT_EQ(outcome, "");
}

}  // namespace
