// Many peers at one host at once, each on a private channel of its own: 1, 2, 4 and
// 8 peers streaming 1080p shared frames side by side, and small requests from one
// peer and from 8 at once. Every peer is a process of its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nkpipe/nkFrameView.h>
#include <nkpipe/nkPeerClient.h>

#include "nkBenchHost.h"
#include "nkBenchScripts.h"
#include "nkBenchTopics.h"
#include "nkChildProcess.h"

using nkpipe::nkFrameView;
using nkpipe::nkPeerClient;

namespace {

constexpr int kPeerCounts[] = {1, 2, 4, 8};
constexpr int kMostPeers = 8;
constexpr std::int32_t kWidth = 1920;
constexpr std::int32_t kHeight = 1080;
constexpr std::size_t kPageBytes = 4096;

volatile std::uint8_t sink;

std::string rowOf(int peers) {
  return std::to_string(peers) + (peers == 1 ? " peer" : " peers") + " streaming, per frame of all of them";
}
// A request this far apart from the one before, as an interactive peer asks; 0 is as
// fast as the host answers, which shares the host's thread out.
constexpr int kPacedApartMicroseconds = 500;

std::string tripRowOf(int peers, int apart, const char* quantile) {
  return std::to_string(peers) + (peers == 1 ? " peer" : " peers") +
         (apart > 0 ? ", every " + std::to_string(apart) + " us: " : ", back to back: ") + quantile +
         (peers == 1 ? "" : " of the slowest");
}

// What a peer is told, one line each: "frames N" takes N shared frames, two in flight,
// reading a byte of every page, and answers "done"; "trips N P" times N small
// requests, P microseconds apart (0: one after another), and answers "<p50> <p99>" in
// seconds.
int runPeer(const std::string& pipeName, nkParentLink& link) {
  nkPeerClient client(pipeName, std::chrono::seconds(30));
  link.writeLine("attached");
  std::string line;
  while (link.readLine(line)) {
    const int count = std::stoi(line.substr(line.find(' ') + 1));
    if (line.rfind("frames ", 0) == 0) {
      for (int i = 0; i < count; ++i) {
        const nkFrameView view = client.sharedFrame(i + 1 < count ? 2u : 1u);
        std::uint8_t sum = 0;
        for (std::size_t offset = 0; offset < view.byteCount(); offset += kPageBytes) sum += view.pixels()[offset];
        sink = sum;
      }
      link.writeLine("done");
    } else {
      const std::chrono::microseconds apart(std::stol(line.substr(line.rfind(' ') + 1)));
      std::vector<double> trips;
      for (int i = 0; i < count; ++i) {
        if (apart.count() > 0) std::this_thread::sleep_for(apart);
        trips.push_back(timeOnce([&] {
          if (client.hasScene()) throw std::runtime_error("hasScene answered true for an empty scene");
        }));
      }
      // To the nanosecond: std::to_string's six decimals of a second would round a trip
      // of a few microseconds to whole ones, and the ratios of such figures with it.
      char quantiles[64];
      std::snprintf(quantiles, sizeof quantiles, "%.9f %.9f", quantileOf(trips, 0.50), quantileOf(trips, 0.99));
      link.writeLine(quantiles);
    }
  }
  return 0;
}

// Tells the first `count` peers `line` at once and waits for every answer.
std::vector<std::string> askAll(std::vector<std::unique_ptr<nkChildProcess>>& peers, int count,
                                const std::string& line) {
  for (int i = 0; i < count; ++i) peers[i]->tell(line);
  std::vector<std::string> answers;
  for (int i = 0; i < count; ++i) answers.push_back(peers[i]->answer());
  return answers;
}

// The slowest peer's p50 (`field` 0) or p99 (1).
double slowest(const std::vector<std::string>& answers, int field) {
  double worst = 0;
  for (const std::string& answer : answers)
    worst = std::max(worst, std::stod(field == 0 ? answer : answer.substr(answer.find(' ') + 1)));
  return worst;
}

}  // namespace

void runChannelsTopic(const nkBenchOptions& options, nkBenchReport& report) {
  const nkBenchPipe pipe("channels");
  const std::string& name = pipe.name();
  auto host = nkBenchHost::start(name);
  // Run before any peer asks for a frame: the peers attach after it was sent.
  nkPeerClient(name, std::chrono::seconds(30)).runPython(nkBenchScripts::setFrameSize(kWidth, kHeight));
  std::vector<std::unique_ptr<nkChildProcess>> peers;
  for (int i = 0; i < kMostPeers; ++i) {
    peers.push_back(std::make_unique<nkChildProcess>([&name](nkParentLink& link) { return runPeer(name, link); }));
    if (peers.back()->answer() != "attached") throw std::runtime_error("a peer could not attach");
  }
  const int frames = options.channelFramesPerPeer;
  nkRoundRobin rows;
  for (const int count : kPeerCounts)
    rows.row(rowOf(count), [&, count] {
      const double seconds = timeOnce([&] { askAll(peers, count, "frames " + std::to_string(frames)); });
      return seconds / (count * frames);
    });
  rows.warmUp();
  rows.run(options.channelRounds);
  nkBenchTable streaming("Peers on channels of their own streaming " + std::to_string(kWidth) + "x" +
                         std::to_string(kHeight) + " shared frames at one host, " + std::to_string(frames) +
                         " frames each a round (" + std::to_string(options.channelRounds) + " rounds)");
  streaming.parameter("frames_per_peer", frames);
  rows.addTo(streaming);
  streaming.compareWith(rowOf(1), "x one peer");
  streaming.note("A row's time per frame is the round's time over every frame its peers took: the host's rate.");
  report.publish(streaming);
  char shown[96];
  for (const int count : kPeerCounts) {
    if (count == 1) continue;
    const double rate = 1.0 / streaming.ratio(rowOf(count), rowOf(1));
    std::snprintf(shown, sizeof shown, "%.2fx one peer's rate", rate);
    report.goals().atMost(std::to_string(count) + " peers' frame rate together >= 0.9x one peer's", 1.0 / rate,
                          1.0 / 0.9, shown);
  }

  const int trips = options.smallTripsPerRound;
  // Each round asks once per peer count and pace; its p50 rows are taken from the same
  // trips.
  struct Asking {
    int peers;
    int apart;
  };
  std::vector<Asking> askings;
  for (const int apart : {kPacedApartMicroseconds, 0})
    for (const int count : kPeerCounts) askings.push_back({count, apart});
  std::vector<std::vector<double>> p50s(askings.size());
  nkRoundRobin small;
  for (std::size_t i = 0; i < askings.size(); ++i)
    small.row(tripRowOf(askings[i].peers, askings[i].apart, "p99"), [&, i] {
      const std::vector<std::string> answers = askAll(
          peers, askings[i].peers, "trips " + std::to_string(trips) + " " + std::to_string(askings[i].apart));
      p50s[i].push_back(slowest(answers, 0));
      return slowest(answers, 1);
    });
  small.warmUp();
  for (auto& kept : p50s) kept.clear();
  small.run(options.channelRounds);
  nkBenchTable tails("Small requests (hasScene) from peers on channels of their own, " + std::to_string(trips) +
                     " trips each a round (" + std::to_string(options.channelRounds) + " rounds)");
  tails.parameter("trips_per_round", trips);
  small.addTo(tails);
  for (std::size_t i = 0; i < askings.size(); ++i)
    tails.add(tripRowOf(askings[i].peers, askings[i].apart, "p50"), p50s[i]);
  tails.compareWith(tripRowOf(1, kPacedApartMicroseconds, "p99"), "x one peer");
  tails.note("Back to back, the host's one thread is shared out: each of n peers waits for the other n - 1 requests.");
  report.publish(tails);
  // The goal holds for peers that ask as people and programs do, a request now and
  // then; back to back no thread can answer 8 peers as fast as one.
  const std::string eight = tripRowOf(kMostPeers, kPacedApartMicroseconds, "p99");
  const double tailRatio = tails.ratio(eight, tripRowOf(1, kPacedApartMicroseconds, "p99"));
  std::snprintf(shown, sizeof shown, "%.2fx one peer's p99 (%s)", tailRatio, formatSeconds(tails.median(eight)).c_str());
  report.goals().atMost("small request p99 of each of 8 peers, every " + std::to_string(kPacedApartMicroseconds) +
                            " us, <= 2x one peer's",
                        tailRatio, 2.0, shown);

  // One peer of the demo host with channels and one of the same host without, asking
  // in turns in the same rounds: a request on a channel costs what it costs on the
  // plain pipe.
  const nkBenchPipe plainPipe("channels-plain");
  const nkBenchPipe ownPipe("channels-own");
  const auto plainHost = nkBenchHost::start(plainPipe.name(), NK_DEMO_HOST, {"--channels", "0"});
  const auto ownHost = nkBenchHost::start(ownPipe.name(), NK_DEMO_HOST);
  std::vector<std::unique_ptr<nkChildProcess>> plainPeer;
  std::vector<std::unique_ptr<nkChildProcess>> ownPeer;
  for (const auto& [kept, pipeName] : {std::pair{&plainPeer, plainPipe.name()}, std::pair{&ownPeer, ownPipe.name()}}) {
    kept->push_back(std::make_unique<nkChildProcess>([pipeName = pipeName](nkParentLink& link) { return runPeer(pipeName, link); }));
    if (kept->back()->answer() != "attached") throw std::runtime_error("a peer could not attach");
  }
  const std::string kPlain = "1 peer, plain pipe (nkhost --channels 0): p50";
  const std::string kOwn = "1 peer, a channel of its own (nkhost): p50";
  nkRoundRobin sides;
  sides.row(kPlain, [&] { return slowest(askAll(plainPeer, 1, "trips " + std::to_string(trips) + " 0"), 0); });
  sides.row(kOwn, [&] { return slowest(askAll(ownPeer, 1, "trips " + std::to_string(trips) + " 0"), 0); });
  sides.warmUp();
  sides.run(options.channelRounds);
  nkBenchTable plainBeside("Small requests on a channel beside the plain pipe, the demo host, " +
                           std::to_string(trips) + " trips a round (" + std::to_string(options.channelRounds) +
                           " rounds)");
  sides.addTo(plainBeside);
  plainBeside.compareWith(kPlain, "x plain pipe");
  report.publish(plainBeside);
  const double channelRatio = plainBeside.ratio(kOwn, kPlain);
  std::snprintf(shown, sizeof shown, "%.2fx the plain pipe's p50", channelRatio);
  report.goals().atMost("small request on a channel <= 1.10x on the plain pipe", channelRatio, 1.10, shown);
}
