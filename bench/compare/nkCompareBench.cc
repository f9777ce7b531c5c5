// nkCompareBench: the pipe side by side with the floor, the ceiling and the
// alternatives, one Markdown table per topic, every figure a median over rounds
// and a ratio to rows measured in the same rounds. Also the soak mode and the
// roles of the processes that the topics start.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "nkBenchHost.h"
#include "nkBenchTopics.h"
#include "nkBusyLoad.h"

namespace {

const char* const kUsage =
    "usage: nkCompareBench [--only TOPIC,...] [--quick] [--busy N] [--json FILE]\n"
    "       nkCompareBench --soak SECONDS [--host PROGRAM] [--seed N]\n"
    "\n"
    "Topics: frame, small, idle, codec, memory, update (all by default).\n"
    "  --quick          fewer rounds, for a look rather than a figure\n"
    "  --busy N         runs the topics beside N processes that keep a core busy each\n"
    "  --json FILE      also writes every row and goal to FILE as JSON\n"
    "  --soak SECONDS   a host and a peer exchange requests of every kind for that\n"
    "                   long, every reply checked; the host's memory at start and end\n"
    "  --host PROGRAM   for --soak: a host program taking --name NAME --exact (the\n"
    "                   demo host) in place of this program's own host\n"
    "  --seed N         for --soak: the seed of the requests (printed by every soak)\n";

std::string machineLine() {
  double load[3] = {};
  const int loads = ::getloadavg(load, 3);
  char text[128];
  std::snprintf(text, sizeof text, "%ld cores online, load average %.2f", ::sysconf(_SC_NPROCESSORS_ONLN),
                loads > 0 ? load[0] : 0.0);
  return text;
}

int runRole(int argc, char** argv) {
  const std::string role = argv[2];
  if (role == "host" && argc == 4) return nkBenchHost::run(argv[3]);
  if (role == "memory-peer" && argc == 8)
    return runMemoryPeer(argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]), argv[7]);
  if (role == "update-peer" && argc == 5) return runUpdatePeer(argv[3], argv[4]);
  std::fprintf(stderr, "nkCompareBench: unknown role %s\n", role.c_str());
  return 2;
}

std::set<std::string> splitTopics(const std::string& list) {
  std::set<std::string> topics;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string topic = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!topic.empty()) topics.insert(topic);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return topics;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 3 && std::string(argv[1]) == "--role") return runRole(argc, argv);

    nkBenchOptions options;
    std::set<std::string> only;
    double soakSeconds = -1;
    std::string externalHost;
    std::string jsonPath;
    std::uint64_t seed = 0;
    int busyProcesses = 0;
    for (int i = 1; i < argc; ++i) {
      const std::string word = argv[i];
      const bool hasValue = i + 1 < argc;
      if (word == "--quick") {
        options.frameRounds = 9;
        options.smallRounds = 21;
        options.idleRounds = 21;
        options.codecRounds = 21;
        options.memoryFrames = 3;
        options.updateSecondsPerPeer = 1;
      } else if (word == "--busy" && hasValue) {
        busyProcesses = std::atoi(argv[++i]);
      } else if (word == "--json" && hasValue) {
        jsonPath = argv[++i];
      } else if (word == "--only" && hasValue) {
        only = splitTopics(argv[++i]);
      } else if (word == "--soak" && hasValue) {
        soakSeconds = std::atof(argv[++i]);
      } else if (word == "--host" && hasValue) {
        externalHost = argv[++i];
      } else if (word == "--seed" && hasValue) {
        seed = std::strtoull(argv[++i], nullptr, 10);
      } else {
        std::fputs(kUsage, word == "--help" || word == "-h" ? stdout : stderr);
        return word == "--help" || word == "-h" ? 0 : 2;
      }
    }
    if (soakSeconds >= 0) return runSoak(soakSeconds, externalHost, seed);

    const nkBusyLoad load(busyProcesses);
    std::printf("## nkCompareBench: %s%s\n", machineLine().c_str(),
                busyProcesses > 0 ? (", beside " + std::to_string(busyProcesses) + " busy processes").c_str() : "");
    std::fflush(stdout);
    const std::vector<std::pair<std::string, std::function<void(const nkBenchOptions&, nkBenchReport&)>>> topics = {
        {"frame", runFrameTopic}, {"small", runSmallRequestTopic}, {"idle", runIdleTopic},
        {"codec", runCodecTopic}, {"memory", runMemoryTopic}, {"update", runUpdateTopic},
    };
    nkBenchReport report;
    for (const auto& [topic, run] : topics) {
      if (!only.empty() && !only.count(topic)) continue;
      report.beginTopic(topic);
      run(options, report);
    }
    report.goals().print(machineLine());
    if (!jsonPath.empty()) report.writeJson(jsonPath, "nkCompareBench");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nkCompareBench: %s\n", error.what());
    return 1;
  }
}
