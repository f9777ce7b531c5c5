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
#include "nkMessagePipe.h"
#include "nkPipeEndsTable.h"
#include "nkPipeObjects.h"
#include "nkPipeSweeper.h"
#include "nkPipeProtocol.h"
#include "nkPlantedControlBlock.h"
#include "nkTestWire.h"
#include "nkWaitUntil.h"

namespace bip = boost::interprocess;
using namespace std::chrono_literals;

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
        process({NK_HOST_PATH, "--module", NK_MODULE_FILE, "--name", pipeName, "--exact"},
                {errors, output, {}, SIGTERM}) {}

  // Waits until nkhost has written `text` into the file at least `count` times.
  bool waitForText(const std::string& path, const std::string& text, std::size_t count = 1) {
    return nkWaitUntil([&] { return occurrences(contentsOf(path), text) >= count || !process.running(); });
  }
  bool waitForOpen(std::size_t count = 1) {
    return waitForText(output, openLine, count) && occurrences(contentsOf(output), openLine) >= count;
  }

  const std::string output;
  const std::string errors;
  const std::string openLine;
  nkChildProcess process;
};

using nkForeignQueues = nkPeerFaultTest;

// The queue file of a pipe's limits, and the name the refusal must show.
std::string queueRefusal(const std::string& queueName) {
  return "shared memory error: shared object " + queueName + " is not a pipe's queue";
}

std::string capturedOpen(nkMessagePipeInterface& host, const std::string& name) {
  testing::internal::CaptureStderr();
  const bool opened = host.open(name, true);
  const std::string errors = testing::internal::GetCapturedStderr();
  return opened ? "opened" : errors;
}

// Queues of another message size at the name (left by a build with other limits, or
// live beside a foreign end) are not this pipe's: they are refused by name and left
// as they are, never joined, mapped or removed.
TEST_F(nkForeignQueues, QueuesOfAnotherSizeAreRefusedByNameAndLeftAlone) {
  const nkPipeObjectNames objects = nkPipeObjectsOf(name);
  {
    auto foreign = startPeer();
    foreign->staleQueues(8192);
    EXPECT_EQ(foreign->finish(), 0);
  }
  EXPECT_EQ(capturedOpen(*host, name).rfind(queueRefusal(objects.firstQueue), 0), 0u);
  for (const std::string* queueName : {&objects.firstQueue, &objects.secondQueue}) {
    bip::message_queue queue(bip::open_only, queueName->c_str());
    EXPECT_EQ(queue.get_max_msg_size(), 8192u) << *queueName;
  }
  // Nothing of the refused open is left: its control block went with it.
  EXPECT_EQ(sharedObjectCount(name), 2);
}

TEST_F(nkForeignQueues, LiveForeignEndKeepsItsObjectsAndTheHostSaysWhy) {
  for (std::size_t messageSize : {1024u, 8192u}) {
    SCOPED_TRACE(std::to_string(messageSize) + "-byte queues");
    const auto leftovers = nkScopedTestName::exactly(name);
    auto foreign = startPeer();
    foreign->foreignEnd(messageSize);
    EXPECT_EQ(capturedOpen(*host, name).rfind(queueRefusal(nkPipeObjectsOf(name).firstQueue), 0), 0u);
    EXPECT_EQ(sharedObjectCount(name), 3);
    EXPECT_EQ(readControlBlock(name).ref, 1u);

    nkScratchDirectory scratch;
    nkDemoHost demo(name, scratch);
    EXPECT_EQ(demo.process.wait().text(), "exit 1");
    EXPECT_NE(contentsOf(demo.errors).find(queueRefusal(nkPipeObjectsOf(name).firstQueue)), std::string::npos)
        << contentsOf(demo.errors);
    EXPECT_EQ(sharedObjectCount(name), 3);
    EXPECT_EQ(foreign->finish(), 0);
  }
}

// An end that removes a queue and makes it anew at its name cuts nkhost off from its
// peers; nkhost sees it, opens its pipe again and answers the peers that come next.
TEST_F(nkForeignQueues, NkhostOpensItsPipeAgainWhenAQueueIsMadeAnewAtItsName) {
  nkScratchDirectory scratch;
  nkDemoHost demo(name, scratch);
  ASSERT_TRUE(demo.waitForOpen()) << contentsOf(demo.errors);
  const std::string queue = nkPipeObjectsOf(name).firstQueue;
  bip::message_queue::remove(queue.c_str());
  bip::message_queue(bip::create_only, queue.c_str(), kQueueDepth, kQueueMessageSize);
  ASSERT_TRUE(demo.waitForOpen(2)) << contentsOf(demo.errors);
  EXPECT_NE(contentsOf(demo.errors).find(queue + " is no longer the one this end uses"), std::string::npos)
      << contentsOf(demo.errors);
  auto peer = startPeer();
  ASSERT_EQ(peer->attach(30s), nkClientResult::answered(""));
  EXPECT_EQ(peer->hasScene(), nkClientResult::answered(kFalseValue));
}

TEST_F(nkForeignQueues, ObjectsLeftByEveryEndKilledAreReplacedByTheNextOpen) {
  nkScratchDirectory scratch;
  {
    nkDemoHost demo(name, scratch);
    ASSERT_TRUE(demo.waitForOpen()) << contentsOf(demo.errors);
    auto doomed = startPeer();
    ASSERT_EQ(doomed->open(), nkEndSide::Secondary);
    // nkhost fills its send queue with a frame nobody takes, then dies in that send.
    doomed->send(kRenderImageKey, "");
    ASSERT_TRUE(nkWaitUntil([&] { return waitingChunks(nkPipeObjectsOf(name).secondQueue) == kQueueDepth; }));
    demo.process.kill(SIGKILL);
    // The peer leaves requests and half a script that nobody will read.
    doomed->send(kHasSceneKey, "");
    doomed->sendFirstChunk(kPythonKey, nkTestWire::pattern(20000));
    doomed->kill(SIGKILL);
  }
  ASSERT_EQ(sharedObjectCount(name), 3);
  EXPECT_EQ(waitingChunks(nkPipeObjectsOf(name).firstQueue), 2u);
  EXPECT_FALSE(nkInspectPipe(name).anyEndOfOurs);

  openHost();
  const nkControlBlockValues block = readControlBlock(name);
  EXPECT_EQ(block.ref, 1u);
  EXPECT_EQ(block.id, 0u);
  EXPECT_TRUE(block.mutexFree);
  EXPECT_EQ(waitingChunks(nkPipeObjectsOf(name).firstQueue), 0u);
  EXPECT_EQ(waitingChunks(nkPipeObjectsOf(name).secondQueue), 0u);
  // The host took the primary side, so an end opened now is the secondary one.
  auto opener = startPeer();
  EXPECT_EQ(opener->open(), nkEndSide::Secondary);
  EXPECT_EQ(opener->finish(), 0);
  expectNewPeerIsAnswered();
}

// Objects that an end of another build of ours made: nkhost says so once, under the
// module's line with the versions, and leaves them as they are.
TEST(nkDemoHostOpen, PipeOfAnotherBuildIsRefusedSayingSoOnceAndLeftAlone) {
  const nkScopedTestName name("otherbuild");
  nkPlantControlBlock(name, nkPipeEndsTable::kVersion + 1, sizeof(nkPipeEndsTable));
  nkScratchDirectory scratch;
  nkDemoHost demo(name, scratch);
  EXPECT_EQ(demo.process.wait().text(), "exit 1");
  const std::string errors = contentsOf(demo.errors);
  const std::string moduleLine = "nkhost: shared memory error: the control block's table \"" +
                                 std::string(nkPipeEndsTable::kName) + "\" is of version " +
                                 std::to_string(nkPipeEndsTable::kVersion + 1);
  const std::string hostLine = "\nnkhost: cannot open pipe " + name.name() +
                               ": its objects are of another build's version; leave the pipe to that build or "
                               "choose another name\n";
  EXPECT_EQ(errors.rfind(moduleLine, 0), 0u) << errors;
  EXPECT_EQ(occurrences(errors, "shared memory error: "), 1u) << errors;
  EXPECT_EQ(occurrences(errors, hostLine), 1u) << errors;
  EXPECT_EQ(occurrences(errors, "cannot open pipe"), 1u) << errors;
  EXPECT_TRUE(nkCheckPipeObject(name, nkPipeObjectKind::ControlBlock));
}

}  // namespace
