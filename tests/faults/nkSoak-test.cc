// A host and a peer, each its own process, exchange requests of every kind for a few
// seconds through the soak of the benchmarks: every reply checked, the host's memory
// flat once every kind and every frame size has been served.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nkChildProcess.h"
#include "nkPipeProtocol.h"

namespace {

// Fixed, so that a failure can be repeated with --seed.
constexpr const char* kSeed = "20240611";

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
constexpr const char* kSeconds = "10";
constexpr double kAllowedGrowthBytes = 8.0 * 1024 * 1024;
#else
constexpr const char* kSeconds = "4";
constexpr double kAllowedGrowthBytes = 1024.0 * 1024;
#endif

// "12.0 KiB", "-4096 B", "1.50 MiB" as bytes.
double parseBytes(const std::string& text) {
  std::istringstream words(text);
  double number = 0;
  std::string unit;
  words >> number >> unit;
  if (unit == "KiB") return number * 1024;
  if (unit == "MiB") return number * 1024 * 1024;
  return number;
}

std::string after(const std::string& line, const std::string& prefix) {
  return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : std::string();
}

TEST(nkSoak, EveryRequestOfEveryKindIsAnsweredRightAndTheHostsMemoryStaysFlat) {
  nkChildProcess soak({NK_SOAK_PATH, "--soak", kSeconds, "--seed", kSeed});
  std::vector<std::string> lines;
  try {
    for (;;) lines.push_back(soak.answer(std::chrono::seconds(120)));
  } catch (const std::runtime_error&) {
    // The output ended with the program.
  }
  const nkChildEnd end = soak.wait();
  std::string output;
  for (const auto& line : lines) output += line + "\n";
  ASSERT_EQ(end.text(), "exit 0") << output;

  std::map<std::string, long> counts;
  long failures = -1;
  bool passed = false;
  bool warmedUp = false;
  double growth = 0;
  bool growthReported = false;
  for (const auto& line : lines) {
    long requests = 0;
    long long bytes = 0;
    if (std::sscanf(line.c_str(), "soak: %ld requests, %lld frame bytes checked, %ld failures", &requests, &bytes,
                    &failures) == 3)
      continue;
    if (line == "soak: passed") passed = true;
    if (line.rfind("host memory after warm-up:", 0) == 0) warmedUp = true;
    const std::string change = after(line, "host VmRSS change after warm-up: ");
    if (!change.empty()) {
      growth = parseBytes(change);
      growthReported = true;
    }
    if (line.rfind("  ", 0) == 0) {
      std::istringstream words(line);
      std::string kind;
      std::string size;
      long n = 0;
      words >> kind;
      if (kind == kRenderImageKey) words >> size;
      words >> n;
      counts[size.empty() ? kind : kind + " " + size] = n;
    }
  }
  EXPECT_TRUE(passed) << output;
  EXPECT_EQ(failures, 0) << output;
  for (const char* kind : {"python", "hasScene", "isRunning", "renderImage 640x480", "renderImage 3840x2160"})
    EXPECT_GT(counts[kind], 0) << kind << "\n" << output;
  ASSERT_TRUE(warmedUp) << "the soak ended before every kind had been served\n" << output;
  ASSERT_TRUE(growthReported) << output;
  EXPECT_LE(growth, kAllowedGrowthBytes) << output;
  std::cout << output;
}

}  // namespace
