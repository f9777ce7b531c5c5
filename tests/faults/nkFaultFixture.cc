#include "nkFaultFixture.h"

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "nkChannelNames.h"
#include "nkPipeObjects.h"
#include "nkPipeSweeper.h"
#include "nkTestWire.h"
#include "nkHostStandIn.h"
#include "nkPipeProtocol.h"
#include "nkStandInFrame.h"

namespace bip = boost::interprocess;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Only keeps a broken test from hanging; a working one never comes near it.
constexpr auto kPumpPatience = std::chrono::seconds(60);

// Enough for every peer of a test, and a few more than one.
constexpr std::size_t kChannelsOffered = 4;

}  // namespace

void nkPeerFaultTest::SetUp() {
  // The runner captures this fixture, so TearDown has to uninstall it before `scripts` is
  // destroyed.
  nkHostStandIn::installScriptRunner([this](const char* text) {
    scripts.emplace_back(text);
    return true;
  });
  nkHostStandIn::setSceneLoaded(false);
  nkHostStandIn::setControllerRunning(false);
  nkHostStandIn::setRenderWidget(true);
  nkHostStandIn::setFramePhase(0);
  setFrameSize(64, 48);
  ASSERT_TRUE(module.loaded()) << module.error();
  host = module.object();
  ASSERT_NE(host, nullptr);
  // The faults of a peer on the plain pipe, whose attach needs no update.
  host->setChannelLimit(0);
}

void nkPeerFaultTest::TearDown() { nkHostStandIn::installScriptRunner(nullptr); }

const char* nameOf(nkPeerPipe pipe) { return pipe == nkPeerPipe::Plain ? "OnThePlainPipe" : "OnAChannel"; }

void nkPeerFaultTest::openHost() { ASSERT_TRUE(host->open(name, true)); }

// The limit is set before the pipe opens; for the plain pipe the 0 from SetUp stays in force.
void nkPeerFaultTest::openHost(nkPeerPipe pipe) {
  if (pipe == nkPeerPipe::Channel) host->setChannelLimit(kChannelsOffered);
  openHost();
}

std::string nkPeerFaultTest::openRawEnd(nkRemoteEnd& peer, nkPeerPipe pipe) {
  if (pipe == nkPeerPipe::Channel) {
    const std::string channel = pumped(peer.startOpenChannel(30s));
    // The word that the peer joined, taken, so that the channel's queue holds only what
    // the test sends.
    pumpUntil([&] { return waitingChunks(nkPipeObjectsOf(channel).firstQueue) == 0; });
    return channel;
  }
  // The host must have opened first: it then holds the primary side, and this end can only be the
  // second.
  if (peer.open() != nkEndSide::Secondary) throw std::runtime_error("the peer's end did not take the secondary side");
  return name;
}

// The prefix carries this process's id, so channels served by other processes are not counted.
// None, or two, throws, since the choice would be ambiguous.
std::string nkPeerFaultTest::channelServed() const {
  std::vector<std::string> channels;
  for (const std::string& pipe : nkFindPipes())
    if (pipe.rfind(nkChannelNamePrefix(::getpid()), 0) == 0) channels.push_back(pipe);
  if (channels.size() != 1) throw std::runtime_error(std::to_string(channels.size()) + " channels, not one");
  return channels.front();
}

std::unique_ptr<nkRemoteEnd> nkPeerFaultTest::startPeer() { return std::make_unique<nkRemoteEnd>(nkRemoteEnd::Exec{}, name); }

// The condition is tested before the first update, so one that already holds costs none. The
// deadline is checked only between updates and cannot interrupt one that blocks.
void nkPeerFaultTest::pumpUntil(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + kPumpPatience;
  while (!condition()) {
    if (Clock::now() > deadline) throw std::runtime_error("the condition did not come while the host polled");
    timedUpdate();
  }
}

void nkPeerFaultTest::pumpFor(std::chrono::milliseconds span) {
  const auto end = Clock::now() + span;
  while (Clock::now() < end) timedUpdate();
}

void nkPeerFaultTest::timedUpdate() {
  const auto start = Clock::now();
  host->update();
  // Reached only when update returns; one that throws leaves the record as it was.
  longestUpdate = std::max(longestUpdate, Clock::now() - start);
}

nkReportCapture::nkReportCapture(nkMessagePipeInterface& host) : host(host) {
  // The sink holds its own share of the text rather than a pointer to this object.
  host.setReportSink([lines = lines](const std::string& line) { *lines += line + "\n"; });
}

nkReportCapture::~nkReportCapture() { host.setReportSink({}); }

// Both copies must change together, or expectedFrameReport would describe a frame of another size
// than the host captures.
void nkPeerFaultTest::setFrameSize(std::int32_t width, std::int32_t height) {
  nkHostStandIn::setFrameSize(width, height);
  frameWidth = width;
  frameHeight = height;
}

std::string nkPeerFaultTest::expectedFrameReport() const {
  const std::vector<std::uint8_t> pixels = nkStandInFrame(frameWidth, frameHeight, nkHostStandIn::framePhase());
  return std::to_string(frameWidth) + "x" + std::to_string(frameHeight) + " " +
         nkTestWire::hashText(pixels.data(), pixels.size());
}

void nkPeerFaultTest::expectNewPeerIsAnswered() {
  SCOPED_TRACE("a new peer");
  auto peer = startPeer();
  // Polled, in case the host offers channels and the peer joins one.
  ASSERT_EQ(pumped(peer->startAttach(30s)), nkClientResult::answered(""));

  // Both values are asked for, so an answer stuck at one of them fails. The scene is left loaded
  // and the controller stopped.
  nkHostStandIn::setSceneLoaded(false);
  EXPECT_EQ(pumped(peer->startHasScene()), nkClientResult::answered(kFalseValue));
  nkHostStandIn::setSceneLoaded(true);
  EXPECT_EQ(pumped(peer->startHasScene()), nkClientResult::answered(kTrueValue));
  nkHostStandIn::setControllerRunning(true);
  EXPECT_EQ(pumped(peer->startIsRunning()), nkClientResult::answered(kTrueValue));
  nkHostStandIn::setControllerRunning(false);
  EXPECT_EQ(pumped(peer->startIsRunning()), nkClientResult::answered(kFalseValue));

  // The peer's answer alone does not show that the script ran, so the count must grow past its
  // earlier value.
  const std::size_t scriptsBefore = scripts.size();
  EXPECT_EQ(pumped(peer->startPython("answer = 6 * 7")), nkClientResult::answered(""));
  pumpUntil([&] { return scripts.size() > scriptsBefore; });
  EXPECT_EQ(scripts.back(), "answer = 6 * 7");

  EXPECT_EQ(pumped(peer->startFrame()), nkClientResult::answered(expectedFrameReport()));
  EXPECT_EQ(peer->finish(), 0);
}

std::uint64_t statusKilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon is part of the comparison, so a field whose name merely begins alike does not
    // match. From "VmRSS:   5120 kB" the rest is "   5120 kB", and extraction skips the blanks and
    // stops at the unit, giving 5120.
    if (line.compare(0, field.size() + 1, field + ":") != 0) continue;
    std::istringstream value(line.substr(field.size() + 1));
    std::uint64_t kilobytes = 0;
    value >> kilobytes;
    return kilobytes;
  }
  return 0;
}

// Opens the block without creating it, so a missing one throws. It does not add itself to "ref",
// and reads both values without the mutex.
nkControlBlockValues readControlBlock(const std::string& pipeName) {
  bip::managed_shared_memory block(bip::open_only, pipeName.c_str());
  nkControlBlockValues values;
  values.ref = *block.find<std::uint32_t>("ref").first;
  values.id = *block.find<std::uint64_t>("id").first;
  auto* mutex = block.find<bip::interprocess_mutex>("mutex").first;
  // Trying instead of locking keeps the test from hanging on a mutex that a killed or stopped peer
  // still holds.
  values.mutexFree = mutex->try_lock();
  if (values.mutexFree) mutex->unlock();
  return values;
}
