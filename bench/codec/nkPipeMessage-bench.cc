// A 1920x1080x4 frame through the chunk codec (writeChunk then readChunk, chunk by chunk,
// through one queue-message buffer) next to one memcpy of the same frame; the closing
// line gives the codec's time as a multiple of the memcpy's. Goal: at most 2.5.
// --goals_out=FILE also writes that goal as JSON ({"goals": [...]}, as nkCompareBench
// writes its own), for scripts/bench --check.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "nkBenchReport.h"
#include "nkPipeMessage.h"
#include "nkPipeProtocol.h"

namespace {

constexpr std::size_t kFrameBytes = 1920 * 1080 * kBytesPerPixel;
constexpr double kGoalRatio = 2.5;

// Both benchmarks move the same bytes between two frames that are touched before timing.
struct Frames {
  std::vector<std::uint8_t> source = std::vector<std::uint8_t>(kFrameBytes);
  std::vector<std::uint8_t> destination = std::vector<std::uint8_t>(kFrameBytes, 0);
  Frames() {
    for (std::size_t i = 0; i < kFrameBytes; ++i) source[i] = static_cast<std::uint8_t>(i * 131);
  }
};

void setBytesProcessed(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

void frameThroughCodec(benchmark::State& state) {
  Frames frames;
  nkPipeMessage sender = nkPipeMessage::fromBytes(kImageKey, frames.source.data(), kFrameBytes);

  std::string receivedKey;
  nkPipeMessage receiver = nkPipeMessage::intoBuffer(receivedKey, frames.destination.data(), kFrameBytes);

  std::array<std::uint8_t, kQueueMessageSize> buffer{};
  for (auto _ : state) {
    for (bool complete = false; !complete;) {
      complete = sender.writeChunk(buffer.data());
      if (receiver.readChunk(buffer.data()) != complete) {
        state.SkipWithError("the receiver did not complete the frame on its last chunk");
        return;
      }
    }
    benchmark::ClobberMemory();
  }
  if (frames.destination != frames.source) state.SkipWithError("the received frame differs from the sent one");
  setBytesProcessed(state);
}

void frameMemcpy(benchmark::State& state) {
  Frames frames;
  for (auto _ : state) {
    std::memcpy(frames.destination.data(), frames.source.data(), kFrameBytes);
    benchmark::ClobberMemory();
  }
  setBytesProcessed(state);
}

BENCHMARK(frameThroughCodec)->Name("FrameThroughCodec")->Unit(benchmark::kMicrosecond);
BENCHMARK(frameMemcpy)->Name("FrameMemcpy")->Unit(benchmark::kMicrosecond);

// The console report, then the codec's time over the memcpy's: from the medians when
// the run has repetitions, else from the single runs.
class nkRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a log file stays plain.
  explicit nkRatioReporter(std::string goalsPath)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), goalsPath(std::move(goalsPath)) {}
  nkRatioReporter(const nkRatioReporter&) = delete;
  nkRatioReporter& operator=(const nkRatioReporter&) = delete;
  ~nkRatioReporter() override = default;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        Seen& seen = microseconds[run.run_name.function_name];
        if (median || !seen.fromMedian) seen = {run.GetAdjustedRealTime(), median};
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto codec = microseconds.find("FrameThroughCodec");
    const auto copy = microseconds.find("FrameMemcpy");
    if (codec == microseconds.end() || copy == microseconds.end()) return;
    const double ratio = codec->second.value / copy->second.value;
    std::cout << "codec " << codec->second.value << " us, memcpy " << copy->second.value
              << " us per frame: codec / memcpy = " << ratio << " (goal at most " << kGoalRatio << ": "
              << (ratio <= kGoalRatio ? "met" : "MISSED") << ")" << std::endl;
    if (!goalsPath.empty()) writeGoal(ratio);
  }

  // Whether a goals file was asked for and could not be written.
  bool failed() const { return writeFailed; }

 private:
  void writeGoal(double ratio) {
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.2fx memcpy", ratio);
    nkBenchGoals goals;
    goals.atMost("codec program: encode + decode <= 2.5x memcpy", ratio, kGoalRatio, shown);
    std::ofstream file(goalsPath, std::ios::trunc);
    file << nlohmann::ordered_json{{"goals", goals.asJson()}}.dump(2) << "\n";
    file.close();
    if (!file) {
      std::cerr << "nkPipeMessage-bench: cannot write the goals to " << goalsPath << std::endl;
      writeFailed = true;
    }
  }

  std::string goalsPath;
  bool writeFailed = false;
  struct Seen {
    double value = 0;
    bool fromMedian = false;
  };
  std::map<std::string, Seen> microseconds;
};

}  // namespace

int main(int argc, char** argv) {
  // Our own flag goes before Google Benchmark sees the rest.
  const std::string goalsFlag = "--goals_out=";
  std::string goalsPath;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i > 0 && argument.rfind(goalsFlag, 0) == 0)
      goalsPath = argument.substr(goalsFlag.size());
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  nkRatioReporter reporter(goalsPath);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}
