// What the pipe costs besides time: the CPU that each process spends per frame and
// how often it wakes, and what a host or peer costs while nothing happens or while
// it waits for a slow script. Every process is measured from outside, through /proc.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nkBenchHost.h"
#include "nkBenchScripts.h"
#include "nkBenchServers.h"
#include "nkBenchTopics.h"
#include "nkProcessUsage.h"
#include <nkpipe/nkPeerClient.h>

using nkpipe::nkFrameView;
using nkpipe::nkPeerClient;

namespace {

constexpr std::int32_t kWidth = 1920;
constexpr std::int32_t kHeight = 1080;
constexpr std::size_t kFrameBytes = static_cast<std::size_t>(kWidth) * kHeight * 4;
constexpr int kQueueFramesPerSample = 8;
constexpr int kSharedFramesPerSample = 64;
// The idle and waiting goals: a process that waits costs nothing measurable.
constexpr double kIdleShareGoal = 0.002;
constexpr double kIdleWakeupsGoal = 50;

// What keeps the compiler from dropping the shared frames' reads.
volatile std::uint8_t pageSum;

// What two processes (the peer side, the serving side) used per frame, round by round.
struct FrameCost {
  std::string label;
  std::vector<double> wall;
  std::vector<double> peerCpu;
  std::vector<double> hostCpu;
  std::vector<double> peerWakeups;
  std::vector<double> hostWakeups;
};

// Takes `frames` frames through `take` and adds what each side used per frame.
template <class Take>
double measureFrames(FrameCost& cost, pid_t host, int frames, Take take) {
  const pid_t self = ::getpid();
  const nkProcessUsage peerBefore = nkUsageOf(self);
  const nkProcessUsage hostBefore = nkUsageOf(host);
  const double seconds = timeOnce([&] {
    for (int i = 0; i < frames; ++i) take(i);
  });
  const nkProcessUsage peer = nkUsageOf(self) - peerBefore;
  const nkProcessUsage served = nkUsageOf(host) - hostBefore;
  cost.wall.push_back(seconds / frames);
  cost.peerCpu.push_back(peer.cpuSeconds / frames);
  cost.hostCpu.push_back(served.cpuSeconds / frames);
  cost.peerWakeups.push_back(static_cast<double>(peer.switches()) / frames);
  cost.hostWakeups.push_back(static_cast<double>(served.switches()) / frames);
  return seconds;
}

void frameCosts(const nkBenchOptions& options, nkBenchReport& report) {
  const nkBenchPipe pipe("cost");
  std::vector<std::uint8_t> into(chunksFor(5, kFrameBytes) * kQueueMessageSize);
  const std::size_t chunks = chunksFor(std::string_view("image").size(), kFrameBytes);
  nkRawQueueServer raw(pipe.name() + "-raw", chunks);
  auto queueHost = nkBenchHost::start(pipe.name());
  nkPeerClient queuePeer(pipe.name());
  queuePeer.runPython(nkBenchScripts::setFrameSize(kWidth, kHeight));
  const std::string sharedName = pipe.name() + "-shared";
  auto sharedHost = nkBenchHost::start(sharedName);
  nkPeerClient sharedPeer(sharedName);
  if (!sharedPeer.offersSharedFrames()) throw std::runtime_error("the benchmark host offers no shared frames");
  sharedPeer.runPython(nkBenchScripts::setFrameSize(kWidth, kHeight));
  auto bufferFor = [&](std::int32_t, std::int32_t) { return into.data(); };

  FrameCost rawCost{"raw message_queue, blocking", {}, {}, {}, {}, {}};
  FrameCost moduleCost{"module, frame through the queues", {}, {}, {}, {}, {}};
  FrameCost sharedCost{"shared frame, C++ peer, two in flight", {}, {}, {}, {}, {}};
  nkRoundRobin rows;
  rows.row(rawCost.label, [&] {
    return measureFrames(rawCost, raw.serverPid(), kQueueFramesPerSample,
                         [&](int) { raw.roundTrip(chunks, nkWaitStyle::Blocking, into.data()); });
  });
  rows.row(moduleCost.label, [&] {
    return measureFrames(moduleCost, queueHost->pid(), kQueueFramesPerSample,
                         [&](int) { queuePeer.renderImageInto(bufferFor); });
  });
  // As a peer loops: the next request in flight while it reads a byte of every page,
  // and none owed after the last.
  rows.row(sharedCost.label, [&] {
    return measureFrames(sharedCost, sharedHost->pid(), kSharedFramesPerSample, [&](int i) {
      const nkFrameView view = sharedPeer.sharedFrame(i + 1 < kSharedFramesPerSample ? 2 : 1);
      for (std::size_t offset = 0; offset < view.byteCount(); offset += kQueueMessageSize) pageSum += view.pixels()[offset];
    });
  });
  rows.warmUp();
  for (FrameCost* cost : {&rawCost, &moduleCost, &sharedCost}) *cost = FrameCost{cost->label, {}, {}, {}, {}, {}};
  rows.run(options.costRounds);

  const std::string about = "at " + std::to_string(kWidth) + "x" + std::to_string(kHeight) + ", " +
                            std::to_string(options.costRounds) + " rounds";
  nkBenchTable cpu("CPU per frame " + about + " (peer: this process; host: the one serving it)");
  nkBenchTable wakeups("Wake-ups per frame " + about + " (the times each process left a core, by itself or not)",
                       nkBenchUnit::Count);
  for (const FrameCost* cost : {&rawCost, &moduleCost, &sharedCost}) {
    cpu.add(cost->label + ": time per frame", cost->wall);
    cpu.add("  peer CPU", cost->peerCpu);
    cpu.add("  host CPU", cost->hostCpu);
    wakeups.add(cost->label + ": peer", cost->peerWakeups);
    wakeups.add("  host", cost->hostWakeups);
  }
  report.publish(cpu);
  report.publish(wakeups);
}

// A process watched while it idles or waits: its share of a core and its wake-ups a
// second, over the window, round by round.
struct WaitCost {
  std::vector<double> share;
  std::vector<double> wakeups;
};

void watch(pid_t pid, double windowSeconds, WaitCost& cost) {
  const nkProcessUsage before = nkUsageOf(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(windowSeconds));
  const nkProcessUsage used = nkUsageOf(pid) - before;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.share.push_back(used.cpuSeconds / seconds);
  cost.wakeups.push_back(static_cast<double>(used.switches()) / seconds);
}

// The peer's process settles into its wait (attached, the request sent) before the window.
constexpr double kSettleSeconds = 0.5;

std::string sleepScript(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "import time; time.sleep(%.2f)", seconds);
  return text;
}

// A peer process that attaches to `pipeName`, says "waiting" and sends a script that
// sleeps longer than the window; watched while it waits for the script's end.
void watchWaitingPeer(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                      double windowSeconds, WaitCost& cost) {
  nkChildProcess peer(command, nkChildProcess::Options{"", "", environment, 0});
  std::string line;
  if (!peer.answerStartingWith("waiting", line)) throw std::runtime_error("a waiting peer did not start (" + peer.wait().text() + ")");
  std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));
  watch(peer.pid(), windowSeconds, cost);
  const nkChildEnd end = peer.wait();
  if (!end.exited() || end.exitCode() != 0) throw std::runtime_error("a waiting peer failed (" + end.text() + ")");
}

void waitCosts(const nkBenchOptions& options, nkBenchReport& report) {
  const double window = options.costWindowSeconds;
  const std::string script = sleepScript(window + kSettleSeconds + 0.5);
  const nkBenchPipe benchPipe("cost-idle");
  const nkBenchPipe hostPipe("cost-nkhost");
  std::vector<std::pair<std::string, WaitCost>> rows;
  auto row = [&rows](const std::string& label) -> WaitCost& {
    for (auto& [existing, cost] : rows)
      if (existing == label) return cost;
    rows.push_back({label, {}});
    return rows.back().second;
  };
  auto benchHost = nkBenchHost::start(benchPipe.name());
  auto demoHost = nkBenchHost::start(hostPipe.name(), NK_DEMO_HOST);
  const std::string& name = hostPipe.name();
  // A C++ peer: this program in a role that attaches and runs the script.
  const std::vector<std::string> cppPeer = {nkBenchHost::selfPath(), "--role", "waiting-peer", name, script};
  const std::vector<std::string> toolPeer = {"/bin/sh", "-c", "echo waiting; exec \"$0\" --pipe \"$1\" --timeout none python -c \"$2\"",
                                             NK_TOOL, name, script};
  for (int round = 0; round < options.costWaitRounds; ++round) {
    watch(benchHost->pid(), window, row("benchmark host, idle"));
    watch(demoHost->pid(), window, row("nkhost, idle"));
    watchWaitingPeer(cppPeer, {}, window, row("C++ peer waiting for a script (nkPeerClient)"));
    watchWaitingPeer(toolPeer, {}, window, row("nkpipe python waiting for a script"));
#ifdef NK_PYTHON_PACKAGE_PARENT
    for (const bool check : {false, true}) {
      const std::string code = "import nkpipe, sys\n"
                               "peer = nkpipe.Peer(sys.argv[1], timeout=None)\n"
                               "print('waiting', flush=True)\n"
                               "peer.run_python(sys.argv[2]" + std::string(check ? ", check=True" : "") + ")\n"
                               "peer.has_scene()\n";
      watchWaitingPeer({"/usr/bin/python3", "-c", code, name, script}, {"PYTHONPATH=" NK_PYTHON_PACKAGE_PARENT},
                       window, row(std::string("Python peer, run_python(") + (check ? "check=True" : "") + ") waiting"));
    }
#endif
  }
  char over[96];
  std::snprintf(over, sizeof over, ", over %.1f s windows, %d rounds", window, options.costWaitRounds);
  nkBenchTable shares(std::string("Idle and waiting: share of a core") + over, nkBenchUnit::Share);
  nkBenchTable wakeups(std::string("Idle and waiting: wake-ups a second") + over, nkBenchUnit::Count);
  for (const auto& [label, cost] : rows) {
    shares.add(label, cost.share);
    wakeups.add(label, cost.wakeups);
  }
  report.publish(shares);
  report.publish(wakeups);
  for (const auto& [label, cost] : rows) {
    const double share = medianOf(cost.share);
    const double perSecond = medianOf(cost.wakeups);
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.3f %% of a core", share * 100);
    report.goals().atMost(label + " <= 0.2 % of a core", share, kIdleShareGoal, shown);
    std::snprintf(shown, sizeof shown, "%.0f wake-ups/s", perSecond);
    report.goals().atMost(label + " <= 50 wake-ups/s", perSecond, kIdleWakeupsGoal, shown);
  }
}

}  // namespace

int runWaitingPeer(const std::string& pipeName, const std::string& script) {
  nkPeerClient peer(pipeName, std::chrono::milliseconds(0));
  std::printf("waiting\n");
  std::fflush(stdout);
  peer.runPython(script);
  peer.hasScene();
  return 0;
}

void runCostTopic(const nkBenchOptions& options, nkBenchReport& report) {
  frameCosts(options, report);
  waitCosts(options, report);
}
