// What update costs the host's own thread beside peers of four paces, all asking for
// 1080p frames: one that asked and stopped reading, one that takes a chunk every
// 100 us, one that pauses 20 ms every 64 chunks and one that reads as fast as it can.
// The host is this process, with the module loaded as a host loads it, polling
// without sleeping; every update's duration is kept, and the updates that moved a
// request or its replies (lastUpdate InProgress or Answered) are counted per frame.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nkBenchHost.h"
#include "nkBenchScripts.h"
#include "nkBenchTopics.h"
#include "nkChildProcess.h"
#include "nkHostStandIn.h"
#include "nkInterfaces.h"
#include "nkMessagePipe.h"
#include "nkMessagePipeInterface.h"
#include "nkPipeProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::int32_t kWidth = 1920;
constexpr std::int32_t kHeight = 1080;
// The most update durations a row keeps; a stopped peer's host loop makes millions.
constexpr std::size_t kMostKept = 4'000'000;

enum class Pace { Stopped, Slow, Paused, Fast };

struct PeerRow {
  Pace pace;
  const char* name;  // of the peer process's role
  const char* label;
  bool boundGoal;  // the longest update under it is a goal
};

constexpr PeerRow kRows[] = {
    {Pace::Stopped, "stopped", "stopped peer (asked for a frame, reads nothing)", true},
    {Pace::Slow, "slow", "slow peer (a chunk every 100 us)", true},
    {Pace::Paused, "paused", "paused peer (20 ms every 64 chunks)", true},
    {Pace::Fast, "fast", "fast peer (reads as fast as it can)", false},
};

// Raised by SIGTERM: the peer ends between two queue operations, since one killed
// inside an operation would leave the queue's lock dead with it, and the pipe lost.
std::atomic<bool> peerStopRequested{false};

void requestPeerStop(int) { peerStopRequested.store(true); }

}  // namespace

// The peer's side, in a process of its own with an end of ours: asks for frames and
// reads them at its pace until SIGTERM.
int runUpdatePeer(const std::string& pipeName, const std::string& paceName) {
  const PeerRow* row = nullptr;
  for (const PeerRow& candidate : kRows)
    if (paceName == candidate.name) row = &candidate;
  if (!row) {
    std::fprintf(stderr, "update peer: no pace %s\n", paceName.c_str());
    return 2;
  }
  const Pace pace = row->pace;
  // No SA_RESTART: the stopped peer's read of its input ends at the signal.
  struct sigaction action {};
  action.sa_handler = requestPeerStop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  nkMessagePipe end(pipeName, nkPipeRole::Peer);
  end.setStopFlag(&peerStopRequested);
  end.attach();
  std::printf("attached\n");
  std::fflush(stdout);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight * 4);
  auto stopped = [] { return peerStopRequested.load(); };
  while (!stopped()) {
    nkPipeMessage request(kRenderImageKey, "");
    if (!end.send(request, 0)) return stopped() ? 0 : 1;
    if (pace == Pace::Stopped) {
      while (!stopped() && std::getchar() != EOF) {
      }
      return 0;
    }
    std::string key;
    std::string value;
    nkPipeMessage info = nkPipeMessage::intoStrings(key, value);
    if (!end.receive(info, 0) || key != kImageInfoKey) return stopped() ? 0 : 2;
    nkPipeMessage image = nkPipeMessage::intoBuffer(key, pixels.data(), pixels.size());
    if (pace == Pace::Fast) {
      if (!end.receive(image, 0)) return stopped() ? 0 : 3;
      continue;
    }
    // A chunk at a time: a move whose deadline has passed takes at most one.
    for (std::uint64_t taken = 0; !stopped();) {
      const nkMoveResult moved = end.receiveSome(image, {0ns, Clock::now()});
      if (moved.end == nkMoveEnd::Completed) break;
      if (moved.end == nkMoveEnd::OtherSideGone) return 4;
      taken += moved.chunks;
      if (pace == Pace::Slow) {
        std::this_thread::sleep_for(100us);
      } else if (moved.chunks != 0 && taken % 64 == 0) {
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  return 0;
}


namespace {

struct UpdateTimes {
  std::vector<double> seconds;
  std::uint64_t updates = 0;
  // Those that moved a request or its replies, whole or part-way.
  std::uint64_t moving = 0;
  std::uint64_t frames = 0;
};

// The host's loop beside one peer for `span`.
UpdateTimes hostLoop(nkMessagePipeInterface& host, std::chrono::duration<double> span) {
  UpdateTimes times;
  times.seconds.reserve(kMostKept);
  const std::uint64_t callsBefore = nkHostStandIn::serviceCalls();
  const auto end = Clock::now() + span;
  for (auto now = Clock::now(); now < end;) {
    host.update();
    const auto after = Clock::now();
    if (times.seconds.size() < kMostKept) times.seconds.push_back(std::chrono::duration<double>(after - now).count());
    ++times.updates;
    using Kind = nkMessagePipeInterface::UpdateOutcome::Kind;
    const Kind kind = host.lastUpdate().kind;
    times.moving += kind == Kind::InProgress || kind == Kind::Answered;
    now = after;
  }
  // One service call (getMGLW) per frame request.
  times.frames = nkHostStandIn::serviceCalls() - callsBefore;
  return times;
}

// The module loaded and its pipe open under `name`.
class nkModuleAsHost {
 public:
  explicit nkModuleAsHost(const std::string& name) {
    handle = ::dlopen(NK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(std::string("cannot load the module: ") + ::dlerror());
    object = nkInterfaces::find<nkMessagePipeInterface>();
    if (!object || !object->open(name, true)) {
      ::dlclose(handle);
      throw std::runtime_error("the module's pipe " + name + " did not open");
    }
  }
  ~nkModuleAsHost() {
    object->close();
    ::dlclose(handle);
  }
  nkModuleAsHost(const nkModuleAsHost&) = delete;
  nkModuleAsHost& operator=(const nkModuleAsHost&) = delete;

  void* handle = nullptr;
  nkMessagePipeInterface* object = nullptr;
};

std::size_t countOver(const std::vector<double>& seconds, double limit) {
  std::size_t over = 0;
  for (double value : seconds) over += value > limit;
  return over;
}

}  // namespace

void runUpdateTopic(const nkBenchOptions& options, nkBenchReport& report) {
  const nkBenchPipe pipe("update");
  const std::string& name = pipe.name();
  nkHostStandIn::installScriptRunner([](const char* text) { return nkBenchScripts::runBenchScript(text); });
  nkHostStandIn::setFrameSize(kWidth, kHeight);
  nkModuleAsHost module(name);
  nkMessagePipeInterface& host = *module.object;
  const std::chrono::duration<double> span(options.updateSecondsPerPeer);

  std::printf("\n### update() on the host's thread beside peers of four paces, 1080p frames (%s)\n\n",
              nkFrameSizeText({kWidth, kHeight}).c_str());
  std::printf("No-progress budget %lld us, update bound %lld us, stall limit %lld ms; %.1f s of polling per peer.\n\n",
              static_cast<long long>(host.noProgressBudget().count()),
              static_cast<long long>(host.updateBound().count()), static_cast<long long>(host.stallLimit().count()),
              span.count());
  std::printf("| %-50s | %9s | %6s | %10s | %10s | %10s | %9s | %8s | %21s |\n", "peer", "updates", "frames", "median",
              "p99", "longest", "over 5 ms", "frames/s", "moving updates/frame");
  std::printf("|%s|%s:|%s:|%s:|%s:|%s:|%s:|%s:|%s:|\n", std::string(52, '-').c_str(), std::string(10, '-').c_str(),
              std::string(7, '-').c_str(), std::string(11, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str(), std::string(10, '-').c_str(), std::string(9, '-').c_str(),
              std::string(22, '-').c_str());
  // The host's frame buffer is made, and its pages touched, by frames before the rows.
  const auto attach = [&](const PeerRow& row) {
    // A program of its own: a forked copy of the host would make the host's first
    // writes to its frame buffer copy pages.
    auto peer = std::make_unique<nkChildProcess>(
        std::vector<std::string>{nkBenchHost::selfPath(), "--role", "update-peer", name, row.name});
    // The host attaches the peer while it polls.
    const auto patience = Clock::now() + 30s;
    while (!peer->hasAnswer() && Clock::now() < patience) host.update();
    if (peer->answer(0ms) != "attached") throw std::runtime_error("the peer of " + name + " did not attach");
    return peer;
  };
  {
    auto warmUp = attach(kRows[std::size(kRows) - 1]);
    hostLoop(host, 200ms);
    warmUp->kill(SIGTERM);
  }
  for (const PeerRow& row : kRows) {
    auto peer = attach(row);
    UpdateTimes times = hostLoop(host, span);
    const double longest = quantileOf(times.seconds, 1.0);
    const double p99 = quantileOf(times.seconds, 0.99);
    const double framesPerSecond = static_cast<double>(times.frames) / span.count();
    const double movingPerFrame =
        times.frames ? static_cast<double>(times.moving) / static_cast<double>(times.frames) : 0;
    std::printf("| %-50s | %9llu | %6llu | %10s | %10s | %10s | %9zu | %8.1f | %21.1f |\n", row.label,
                static_cast<unsigned long long>(times.updates), static_cast<unsigned long long>(times.frames),
                formatSeconds(medianOf(times.seconds)).c_str(), formatSeconds(p99).c_str(),
                formatSeconds(longest).c_str(), countOver(times.seconds, 5e-3), framesPerSecond, movingPerFrame);
    std::fflush(stdout);
    if (row.boundGoal)
      report.goals().atMost(std::string("longest update beside a ") + row.label + " <= 5 ms", longest, 5e-3,
                            formatSeconds(longest) + " (p99 " + formatSeconds(p99) + ")");
    // What the host had in progress for it is given up at the host's next looks, while
    // the next peer attaches.
    peer->kill(SIGTERM);
  }
  nkHostStandIn::installScriptRunner({});
}
