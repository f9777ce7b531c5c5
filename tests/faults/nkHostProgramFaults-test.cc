// Queues of another message size, and pipes whose every end was killed: what the
// module raises, what the demo host nkhost makes of it, and what the next open finds.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nkFaultFixture.h"
#include "nkFaultWire.h"
#include "nkHostStandIn.h"
#include "nkMessagePipe.h"
#include "nkPipeLockFile.h"
#include "nkPipeProtocol.h"

namespace bip = boost::interprocess;

namespace {

// A directory of the test's own for what the programs it starts write.
class nkScratchDirectory {
 public:
  nkScratchDirectory() {
    char pattern[] = "/tmp/nkFaults-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~nkScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  nkScratchDirectory(const nkScratchDirectory&) = delete;
  nkScratchDirectory& operator=(const nkScratchDirectory&) = delete;

  std::string file(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

std::string contentsOf(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The demo host on the pipe of that exact name, writing into the scratch directory.
class nkDemoHost {
 public:
  nkDemoHost(const std::string& pipeName, const nkScratchDirectory& scratch)
      : output(scratch.file("nkhost.out")),
        errors(scratch.file("nkhost.err")),
        openLine("nkhost: pipe " + pipeName + " open\n"),
        process({NK_HOST_PATH, "--module", NK_MODULE_FILE, "--name", pipeName, "--exact"}, errors, output) {}

  // Waits until nkhost has written `text` into the file at least `count` times.
  bool waitForText(const std::string& path, const std::string& text, std::size_t count = 1) {
    return waitUntil([&] { return occurrences(contentsOf(path), text) >= count || !process.running(); });
  }
  bool waitForOpen(std::size_t count = 1) {
    return waitForText(output, openLine, count) && occurrences(contentsOf(output), openLine) >= count;
  }

  const std::string output;
  const std::string errors;
  const std::string openLine;
  nkChildProcess process;
};

// The frame nkhost's stand-in kernel captures before anything changes it.
std::string demoHostFrameReport() {
  constexpr std::int32_t kWidth = 640;
  constexpr std::int32_t kHeight = 480;
  std::vector<std::uint8_t> pixels(*nkFrameBytes(kWidth, kHeight));
  nkHostStandIn::fillFrame(pixels.data(), kWidth, kHeight, 0);
  return "640x480 " + nkFaultWire::hashText(pixels.data(), pixels.size());
}

// Attaches a peer client, trying again while the host is between a failed update and
// its reopen; the last answer of "attach".
std::string attachWhenReady(nkChildProcess& peer) {
  std::string answer;
  waitUntil([&] {
    answer = peer.ask("attach 30000");
    return answer == "ok";
  });
  return answer;
}

using nkForeignQueues = nkPeerFaultTest;

TEST_F(nkForeignQueues, QueuesLeftWithoutALiveEndAreReplacedAtOpen) {
  {
    auto foreign = startPeer();
    ASSERT_EQ(foreign->ask("stale-queues 8192"), "made");
    EXPECT_EQ(foreign->ask("quit"), "bye");
  }
  openHost();
  for (const char* suffix : {"_1", "_2"}) {
    bip::message_queue queue(bip::open_only, (name + suffix).c_str());
    EXPECT_EQ(queue.get_max_msg_size(), kQueueMessageSize) << suffix;
  }
  expectNewPeerIsAnswered();
}

struct ForeignSizeCase {
  std::size_t messageSize;
  const char* raisedBy;
};

TEST_F(nkForeignQueues, LiveEndWithAnotherMessageSizeMakesUpdateRaiseASizeError) {
  const ForeignSizeCase cases[] = {{1024, "the reply's send"}, {8192, "the receive"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.messageSize) + "-byte queues, raised by " + c.raisedBy);
    // A foreign end does not remove what it made.
    nkSharedObjectsGuard leftovers{name};
    auto foreign = startPeer();
    ASSERT_EQ(foreign->ask("foreign-end " + std::to_string(c.messageSize)), "ready");
    // The host joins the queues as they are, as the second end of the pipe.
    openHost();
    ASSERT_EQ(foreign->ask("foreign-send hasScene"), "sent");
    try {
      host->update();
      ADD_FAILURE() << "update did not raise";
    } catch (const bip::interprocess_exception& error) {
      EXPECT_EQ(error.get_error_code(), bip::size_error) << error.what();
    }
    host->close();
    EXPECT_EQ(foreign->ask("quit"), "bye");
    EXPECT_EQ(foreign->wait(), 0);
  }
}

TEST_F(nkForeignQueues, DemoHostReportsAForeignQueueSizeAndKeepsRunning) {
  const ForeignSizeCase cases[] = {{1024, "the reply's send"}, {8192, "the receive"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.messageSize) + "-byte queues, raised by " + c.raisedBy);
    nkSharedObjectsGuard leftovers{name};
    nkScratchDirectory scratch;
    auto foreign = startPeer();
    ASSERT_EQ(foreign->ask("foreign-end " + std::to_string(c.messageSize)), "ready");
    nkDemoHost demo(name, scratch);
    ASSERT_TRUE(demo.waitForOpen()) << contentsOf(demo.errors);
    ASSERT_EQ(foreign->ask("foreign-send hasScene"), "sent");

    const std::string failure = "nkhost: update failed: boost::interprocess_exception::library_error; reopening pipe " +
                                name + "\n";
    ASSERT_TRUE(demo.waitForText(demo.errors, failure)) << contentsOf(demo.errors);
    ASSERT_TRUE(demo.waitForOpen(2)) << contentsOf(demo.errors);
    EXPECT_TRUE(demo.process.running());
    EXPECT_EQ(foreign->ask("quit"), "bye");
    EXPECT_EQ(foreign->wait(), 0);

    // With the foreign end gone, nkhost's next reopen is the last end and starts afresh.
    // The 8192-byte queue raises on every update while the foreign end lives, the
    // 1024-byte one only on the one reply: nkhost has rejoined it and keeps it.
    auto peer = startPeer();
    if (c.messageSize > kQueueMessageSize) {
      ASSERT_EQ(attachWhenReady(*peer), "ok");
      EXPECT_EQ(peer->ask(kHasSceneKey), kFalseValue);
      EXPECT_EQ(peer->ask("frame"), demoHostFrameReport());
    } else {
      std::cout << "1024-byte queues: after the foreign end left, a new peer's attach: " << peer->ask("attach 5000")
                << "\n";
    }
    EXPECT_EQ(peer->ask("quit"), "bye");

    EXPECT_EQ(exitStatusOf(demo.process.kill(SIGTERM)), 0) << contentsOf(demo.errors);
    EXPECT_NE(contentsOf(demo.output).find("nkhost: pipe " + name + " closed\n"), std::string::npos);
    const std::string errors = contentsOf(demo.errors);
    std::cout << c.messageSize << "-byte queues: nkhost reported " << occurrences(errors, failure)
              << " failed updates, first: " << errors.substr(0, errors.find('\n')) << "\n";
  }
}

TEST_F(nkForeignQueues, ObjectsLeftByEveryEndKilledAreReplacedByTheNextOpen) {
  nkScratchDirectory scratch;
  {
    nkDemoHost demo(name, scratch);
    ASSERT_TRUE(demo.waitForOpen()) << contentsOf(demo.errors);
    auto doomed = startPeer();
    ASSERT_EQ(doomed->ask("open"), "1 secondary");
    // nkhost fills its send queue with a frame nobody takes, then dies in that send.
    ASSERT_EQ(doomed->ask("send renderImage 0"), "1");
    ASSERT_TRUE(waitUntil([&] { return waitingChunks(name + "_2") == kQueueDepth; }));
    demo.process.kill(SIGKILL);
    // The peer leaves requests and half a script that nobody will read.
    ASSERT_EQ(doomed->ask("send hasScene 0"), "1");
    ASSERT_EQ(doomed->ask("send-first python 20000"), "sent");
    doomed->kill(SIGKILL);
  }
  ASSERT_EQ(sharedObjectCount(name), 3);
  EXPECT_EQ(waitingChunks(name + "_1"), 2u);
  EXPECT_FALSE(nkPipeLockFile::inspect(name).any);

  openHost();
  const nkControlBlockValues block = readControlBlock(name);
  EXPECT_EQ(block.ref, 1u);
  EXPECT_EQ(block.id, 0u);
  EXPECT_TRUE(block.mutexFree);
  EXPECT_EQ(waitingChunks(name + "_1"), 0u);
  EXPECT_EQ(waitingChunks(name + "_2"), 0u);
  EXPECT_FALSE(nkMessagePipeInterfaceImplProbe::pipe(*host)->isSecondarySide());
  expectNewPeerIsAnswered();
}

}  // namespace
