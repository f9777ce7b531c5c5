// nkCompareBench: the pipe side by side with the floor, the ceiling and the
// alternatives, one Markdown table per topic, every figure a median over rounds
// and a ratio to rows measured in the same rounds. Also the soak mode and the
// roles of the processes that the topics start.
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "nkBenchHost.h"
#include "nkBenchTopics.h"
#include "nkBusyLoad.h"

namespace {

// The topic names are repeated by hand from the table in main, so a new topic has to be added in
// both places.
const char* const kUsage =
    "usage: nkCompareBench [--only TOPIC,...] [--quick] [--busy N] [--cores N] [--runs N]\n"
    "                      [--json FILE]\n"
    "       nkCompareBench --soak SECONDS [--host PROGRAM] [--seed N]\n"
    "\n"
    "Topics: frame, small, idle, codec, memory, update, cost, channels (all by default).\n"
    "  --quick          fewer rounds, for a look rather than a figure\n"
    "  --busy N         runs the topics beside N processes that keep a core busy each\n"
    "  --cores N        keeps this program and every process it starts (hosts, peers,\n"
    "                   the busy ones) on N of its cores, as on a small machine\n"
    "  --runs N         runs the topics N times and ends with each goal's range\n"
    "  --json FILE      also writes every row and goal to FILE as JSON\n"
    "  --soak SECONDS   a host and a peer exchange requests of every kind for that\n"
    "                   long, every reply checked; the host's memory at start and end\n"
    "  --host PROGRAM   for --soak: a host program taking --name NAME --exact (the\n"
    "                   demo host) in place of this program's own host\n"
    "  --seed N         for --soak: the seed of the requests (printed by every soak)\n";

// The cores this process may use, as "0-1,4".
std::string coreList() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failure gives "?" rather than an exception, because the list only decorates a heading.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string list;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    // Skips a core that is not in the set and one that continues a run already written. With cores
    // 0, 1 and 4 set, core 0 writes "0-1", core 1 is skipped because core 0 is set, and core 4
    // adds ",4".
    if (!CPU_ISSET(core, &set) || (core > 0 && CPU_ISSET(core - 1, &set))) continue;
    int last = core;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    list += (list.empty() ? "" : ",") + std::to_string(core) + (last > core ? "-" + std::to_string(last) : "");
  }
  return list;
}

// Keeps this process, and so every process it starts from now on, on the last
// `cores` of the cores it may use.
void pinToCores(int cores) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) throw std::runtime_error("cannot read this process's cores");
  // The upper bound is the count this process is allowed, which can be below the machine's when it
  // was itself started with a restricted affinity. The check also guarantees that the loop below
  // finds enough cores.
  if (cores < 1 || cores > CPU_COUNT(&allowed))
    throw std::runtime_error("--cores " + std::to_string(cores) + ": this process may use " +
                             std::to_string(CPU_COUNT(&allowed)) + " cores");
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  // Walks down from the highest core number: with cores 0-7 allowed and 2 wanted, it takes 7 and
  // then 6 and stops as left reaches 0.
  for (int core = CPU_SETSIZE - 1, left = cores; core >= 0 && left > 0; --core)
    if (CPU_ISSET(core, &allowed)) {
      CPU_SET(core, &chosen);
      --left;
    }
  if (::sched_setaffinity(0, sizeof chosen, &chosen) != 0) throw std::runtime_error("cannot pin this process to its cores");
}

// Reads the load average at the moment of the call, so two headings of one program run can differ.
// getloadavg returns -1 on failure, and the line then shows 0.00.
std::string machineLine(int pinnedCores, int busyProcesses) {
  double load[3] = {};
  const int loads = ::getloadavg(load, 3);
  char text[192];
  std::snprintf(text, sizeof text, "%ld cores online, load average %.2f", ::sysconf(_SC_NPROCESSORS_ONLN),
                loads > 0 ? load[0] : 0.0);
  std::string line = text;
  if (pinnedCores > 0) line += ", pinned to cores " + coreList();
  if (busyProcesses > 0) line += ", beside " + std::to_string(busyProcesses) + " busy processes";
  return line;
}

// A role is accepted only with its exact argument count. A known role with too few or too many
// arguments ends in the same message and exit code 2 as an unknown one. main has already checked
// that argv[2] exists.
int runRole(int argc, char** argv) {
  const std::string role = argv[2];
  if (role == "host" && argc == 4) return nkBenchHost::run(argv[3]);
  if (role == "waiting-peer" && argc == 5) return runWaitingPeer(argv[3], argv[4]);
  if (role == "memory-peer" && argc == 8)
    return runMemoryPeer(argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]), argv[7]);
  if (role == "update-peer" && argc == 5) return runUpdatePeer(argv[3], argv[4]);
  std::fprintf(stderr, "nkCompareBench: unknown role %s\n", role.c_str());
  return 2;
}

// Drops empty items and duplicates: "frame,,idle," gives frame and idle.
std::set<std::string> splitTopics(const std::string& list) {
  std::set<std::string> topics;
  std::size_t start = 0;
  // start may equal the size after a trailing comma; substr accepts that position and returns an
  // empty string, which is then dropped.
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
    // Comes before the option loop, which does not know --role and would answer a child process
    // with the usage text and exit code 2.
    if (argc >= 3 && std::string(argv[1]) == "--role") return runRole(argc, argv);

    nkBenchOptions options;
    std::set<std::string> only;
    // Negative means that no soak was asked for, so --soak 0 still selects the soak mode.
    double soakSeconds = -1;
    std::string externalHost;
    std::string jsonPath;
    std::uint64_t seed = 0;
    int busyProcesses = 0;
    int pinnedCores = 0;
    int runs = 1;
    for (int i = 1; i < argc; ++i) {
      const std::string word = argv[i];
      // An option that lacks its value matches none of the branches below and ends in the usage
      // text.
      const bool hasValue = i + 1 < argc;
      if (word == "--quick") {
        // Sets only round counts and window lengths, which no other option touches, so the place
        // of --quick on the command line does not matter.
        options.frameRounds = 9;
        options.smallRounds = 21;
        options.idleRounds = 21;
        options.codecRounds = 21;
        options.memoryFrames = 3;
        options.updateSecondsPerPeer = 1;
        options.costRounds = 7;
        options.costWindowSeconds = 1.0;
        options.costWaitRounds = 1;
        options.channelRounds = 5;
        options.channelFramesPerPeer = 20;
      } else if (word == "--busy" && hasValue) {
        busyProcesses = std::atoi(argv[++i]);
      } else if (word == "--cores" && hasValue) {
        pinnedCores = std::atoi(argv[++i]);
        if (pinnedCores < 1) throw std::runtime_error("--cores wants a number of cores");
      } else if (word == "--runs" && hasValue) {
        runs = std::atoi(argv[++i]);
        if (runs < 1) throw std::runtime_error("--runs wants a number of runs");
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
        // Help that was asked for goes to stdout with exit code 0; a wrong word gets the same text
        // on stderr with 2.
        std::fputs(kUsage, word == "--help" || word == "-h" ? stdout : stderr);
        return word == "--help" || word == "-h" ? 0 : 2;
      }
    }
    // The soak returns before the cores are pinned and the busy load is made, so the options of
    // the topic mode have no part in it.
    if (soakSeconds >= 0) return runSoak(soakSeconds, externalHost, seed);

    // Child processes inherit the affinity mask, so pinning has to come before the busy load and
    // before the topics start their hosts and peers.
    if (pinnedCores > 0) pinToCores(pinnedCores);
    nkBusyLoad load(busyProcesses);
    // The pointer stays null without a load, and the frame topic picks its stricter limits by
    // that. load lives in main and so outlasts the topics that read it.
    if (busyProcesses > 0) options.busy = &load;
    std::printf("## nkCompareBench: %s\n", machineLine(pinnedCores, busyProcesses).c_str());
    // Output to a pipe or a file is buffered; the flush shows the heading before the first topic's
    // long wait.
    std::fflush(stdout);
    // Topics run in the order of this table, not of the --only list: "--only idle,frame" still
    // runs frame first.
    const std::vector<std::pair<std::string, std::function<void(const nkBenchOptions&, nkBenchReport&)>>> topics = {
        {"frame", runFrameTopic}, {"small", runSmallRequestTopic}, {"idle", runIdleTopic},
        {"codec", runCodecTopic}, {"memory", runMemoryTopic}, {"update", runUpdateTopic},
        {"cost", runCostTopic}, {"channels", runChannelsTopic},
    };
    nkBenchReport report;
    // Gets one line per run, because the load average may have changed between runs.
    std::vector<std::string> machines;
    for (int run = 1; run <= runs; ++run) {
      report.beginRun(run);
      if (runs > 1) std::printf("\n## Run %d of %d: %s\n", run, runs, machineLine(pinnedCores, busyProcesses).c_str());
      machines.push_back(machineLine(pinnedCores, busyProcesses));
      for (const auto& [topic, runTopic] : topics) {
        // An empty set means that all topics run.
        if (!only.empty() && !only.count(topic)) continue;
        report.beginTopic(topic);
        runTopic(options, report);
      }
      report.goals().print(machineLine(pinnedCores, busyProcesses));
    }
    if (runs > 1) nkBenchGoals::printRanges(report.goalsOfEveryRun(), machines);
    // Written once, after the last run. An exception from a topic goes to the handler below, so no
    // JSON is written then and the exit code is 1.
    if (!jsonPath.empty()) report.writeJson(jsonPath, "nkCompareBench");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nkCompareBench: %s\n", error.what());
    return 1;
  }
}
