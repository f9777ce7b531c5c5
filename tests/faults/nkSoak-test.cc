// A host and a peer, each its own process, exchange requests of every kind for a few
// seconds: every reply checked, the host's memory flat once every kind and every frame
// size has been served. The host is a forked child that loads the module and polls
// it; the peer is the test.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <iostream>
#include <string>

#include "nkBenchScripts.h"
#include "nkChildProcess.h"
#include "nkHostStandIn.h"
#include "nkModuleFixtures.h"
#include "nkPipeProtocol.h"
#include "nkSoakExchange.h"
#include "nkTestName.h"

namespace {

// Fixed, so that a failure can be repeated.
constexpr std::uint64_t kSeed = 20240611;

#if defined(__SANITIZE_ADDRESS__)
#define NK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NK_ADDRESS_SANITIZER 1
#endif
#endif

// Under AddressSanitizer the exchange runs several times slower, and freed memory waits
// in a quarantine before it is reused, so the host's resident size creeps up by some of
// what the quarantine holds.
#ifdef NK_ADDRESS_SANITIZER
constexpr double kSeconds = 10;
constexpr double kAllowedGrowthBytes = 8.0 * 1024 * 1024;
#else
constexpr double kSeconds = 4;
constexpr double kAllowedGrowthBytes = 1024.0 * 1024;
#endif

volatile std::sig_atomic_t stopRequested = 0;

// The host's process: the module as a host loads it, scripts run by the stand-in
// runner without an interpreter, update polled until SIGTERM.
int serveAsHost(nkParentLink& link, const std::string& pipeName) {
  std::signal(SIGTERM, [](int) { stopRequested = 1; });
  nkHostStandIn::installScriptRunner([](const char* text) { return nkBenchScripts::runBenchScript(text); });
  nkLoadedModule module;
  nkMessagePipeInterface* pipe = module.object();
  if (!pipe || !pipe->open(pipeName, true)) {
    link.writeLine("no pipe: " + module.error());
    return 1;
  }
  link.writeLine("ready");
  while (!stopRequested) pipe->update();
  pipe->close();
  return 0;
}

TEST(nkSoak, EveryRequestOfEveryKindIsAnsweredRightAndTheHostsMemoryStaysFlat) {
  const nkScopedTestName pipe{"nkFaultTest"};
  const std::string& name = pipe;
  nkChildProcess host([&name](nkParentLink& link) { return serveAsHost(link, name); });
  ASSERT_EQ(host.answer(), "ready");

  const nkSoakResult result = nkRunSoakExchange(name, host.pid(), kSeconds, kSeed);
  const std::string report = nkSoakReport(result);
  EXPECT_EQ(host.kill(SIGTERM).text(), "exit 0") << report;

  EXPECT_EQ(result.failures, 0u) << report;
  EXPECT_FALSE(result.hostGone) << report;
  const std::string kinds[] = {kPythonKey, kHasSceneKey, kIsRunningKey, std::string(kRenderImageKey) + " 640x480",
                               std::string(kRenderImageKey) + " 3840x2160"};
  for (const std::string& kind : kinds) EXPECT_GT(result.counts.count(kind), 0u) << kind << "\n" << report;
  ASSERT_TRUE(result.warmedUp) << "the soak ended before every kind had been served\n" << report;
  const double growth = static_cast<double>(result.hostAtEnd.residentBytes) -
                        static_cast<double>(result.hostAfterWarmUp.residentBytes);
  EXPECT_LE(growth, kAllowedGrowthBytes) << report;
  std::cout << report;
}

}  // namespace
