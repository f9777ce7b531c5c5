// The benchmarks' soak mode: the soak exchange against the benchmark host or another
// host program, with the host's exit status.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "nkBenchHost.h"
#include "nkBenchTopics.h"
#include "nkSoakExchange.h"

// Returns 0 only when the exchange had no failures, the host lasted through it and then exited
// with 0 on SIGTERM; otherwise 1.
int runSoak(double seconds, const std::string& externalHost, std::uint64_t seed) {
  const nkBenchPipe pipe("soak");
  const std::string& name = pipe.name();
  // Zero means "choose one from the clock". The seed is printed below, so a run can be started
  // again with the same value.
  if (seed == 0) seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::printf("soak: %.0f s against %s on pipe %s, seed %" PRIu64 "\n", seconds,
              externalHost.empty() ? "the benchmark host" : externalHost.c_str(), name.c_str(), seed);
  // Flushed now so that the seed is visible even if the run is cut short.
  std::fflush(stdout);
  auto host = nkBenchHost::start(name, externalHost);
  const nkSoakResult result = nkRunSoakExchange(name, host->pid(), seconds, seed);
  const nkChildEnd hostEnd = host->kill(SIGTERM);
  std::fputs(nkSoakReport(result).c_str(), stdout);
  std::printf("host: %s\n", hostEnd.text().c_str());
  const bool passed = result.failures == 0 && !result.hostGone && hostEnd.exitCode() == 0;
  std::printf("soak: %s\n", passed ? "passed" : "FAILED");
  return passed ? 0 : 1;
}
