#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nkChildProcess.h"
#include "nkModuleFixtures.h"
#include "nkRemoteEnd.h"
#include "nkTestName.h"

// Where a peer of a fault test meets the host: on the plain pipe, or on a private
// channel of its own, which the host then offers.
enum class nkPeerPipe { Plain, Channel };
const char* nameOf(nkPeerPipe pipe);

// The host is this process, with the module loaded through dlopen and found through
// the registry; every peer is another program (nkRemoteEnd's) started fresh, so it
// shares nothing with the host but the pipe's named objects. The stand-in kernel
// starts each test with no scene, a stopped controller and a small render widget;
// scripts the host runs are kept in `scripts`. The host offers no private channels
// unless opened for them, so that every peer meets it on the plain pipe.
class nkPeerFaultTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void openHost();
  void openHost(nkPeerPipe pipe);
  // Opens the peer's raw end as the secondary side of that pipe, polling the host
  // while it joins a channel; the name of the pipe the end is on.
  std::string openRawEnd(nkRemoteEnd& peer, nkPeerPipe pipe);
  // The one private channel this host serves.
  std::string channelServed() const;
  // A peer in a program of its own, so that it shares nothing with this host.
  std::unique_ptr<nkRemoteEnd> startPeer();

  // Calls update until the condition holds. Throws when it takes longer than a broken
  // test should.
  void pumpUntil(const std::function<bool()>& condition);
  // Calls update until the peer's answer has come, then takes it.
  template <class T>
  T pumped(nkRemoteEnd::Pending<T> answer) {
    pumpUntil([&] { return answer.ready(); });
    return answer.get();
  }
  // Calls update for that long, as a host's loop would.
  void pumpFor(std::chrono::milliseconds span);
  // One update, timed: the longest of every update of the helpers above since the test
  // began is kept in `longestUpdate`.
  void timedUpdate();
  std::chrono::steady_clock::duration longestUpdate{};

  // A peer that opens the pipe now, through the peer client, gets the right answer
  // to a request of every kind, the frame at the widget's current size included.
  void expectNewPeerIsAnswered();

  // Sets the render widget's size; the fixture remembers it for the frame checks.
  void setFrameSize(std::int32_t width, std::int32_t height);
  // The frame the stand-in host would capture now, as a peer's frame() reports it.
  std::string expectedFrameReport() const;

  const nkScopedTestName pipe{"nkFaultTest"};
  const std::string& name = pipe;
  nkLoadedModule module;
  nkMessagePipeInterface* host = nullptr;
  std::vector<std::string> scripts;
  std::int32_t frameWidth = 0;
  std::int32_t frameHeight = 0;
};

// While it lives, the module's report lines are kept here instead of going to the
// standard error stream, so that a test can wait for one while it polls.
class nkReportCapture {
 public:
  explicit nkReportCapture(nkMessagePipeInterface& host);
  ~nkReportCapture();
  nkReportCapture(const nkReportCapture&) = delete;
  nkReportCapture& operator=(const nkReportCapture&) = delete;

  // Every line so far, each ended by a line end.
  const std::string& text() const { return *lines; }
  bool holds(const std::string& part) const { return lines->find(part) != std::string::npos; }

 private:
  nkMessagePipeInterface& host;
  std::shared_ptr<std::string> lines = std::make_shared<std::string>();
};

// A field of /proc/self/status in kilobytes (VmRSS, VmHWM); 0 when missing.
std::uint64_t statusKilobytes(const std::string& field);

// The control block's "ref" and "id", read from outside the ends.
struct nkControlBlockValues {
  std::uint32_t ref = 0;
  std::uint64_t id = 0;
  bool mutexFree = false;
};
nkControlBlockValues readControlBlock(const std::string& pipeName);
