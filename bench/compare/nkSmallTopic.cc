// A small request and its reply: "hasScene" through the module, against the same
// one-message exchange over the raw queues and over a Unix socket.
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "nkBenchHost.h"
#include "nkBenchServers.h"
#include "nkBenchTopics.h"
#include "nkBusyLoad.h"
#include <nkpipe/nkPeerClient.h>

using nkpipe::nkPeerClient;

namespace {

const std::string kSocket = "Unix socket ping-pong";
const std::string kModule = "module: hasScene -> update -> reply (peer client)";
const std::string kModuleQuiet = "  the same, the busy processes stopped";

}  // namespace

void runSmallRequestTopic(const nkBenchOptions& options, nkBenchReport& report) {
  std::vector<std::uint8_t> into(kQueueMessageSize);
  const nkBenchPipe pipe("small");
  const std::string& name = pipe.name();
  nkRawQueueServer raw(name + "-raw", 1);
  nkSocketServer socket(kQueueMessageSize);
  auto host = nkBenchHost::start(name);
  nkPeerClient peer(name);

  const int trips = options.smallTripsPerRound;
  // Each row's time per round trip, averaged over a batch of trips.
  auto perTrip = [trips](auto&& trip) {
    return [trips, trip] {
      return timeOnce([&] {
               for (int i = 0; i < trips; ++i) trip();
             }) /
             trips;
    };
  };
  nkRoundRobin rows;
  rows.row(kSocket, perTrip([&] { socket.roundTrip(kQueueMessageSize, into.data()); }));
  for (const nkRawWait& wait : kRawWaits)
    rows.row(wait.label, perTrip([&, style = wait.style] { raw.roundTrip(1, style, into.data()); }));
  // Every trip of the module rows is timed on its own too, for the tail.
  std::vector<double> moduleTrips;
  std::vector<double> quietTrips;
  auto timedTrip = [&peer](std::vector<double>& trips) {
    return [&peer, &trips] {
      trips.push_back(timeOnce([&] {
        if (peer.hasScene()) throw std::runtime_error("hasScene answered true for an empty scene");
      }));
    };
  };
  rows.row(kModule, perTrip(timedTrip(moduleTrips)));
  // Beside busy processes, the same trips with them stopped, in the same rounds: the
  // quiet tail that the busy one is held against.
  nkBusyLoad* const busy = options.busy;
  if (busy)
    rows.row(kModuleQuiet, [&, quiet = perTrip(timedTrip(quietTrips))] {
      busy->pause();
      const double seconds = quiet();
      busy->resume();
      return seconds;
    });
  rows.warmUp();
  moduleTrips.clear();
  quietTrips.clear();
  rows.run(options.smallRounds);

  nkBenchTable table("Small request and reply, one 4096-byte message each way, per round trip (" +
                     std::to_string(trips) + " trips a round, " + std::to_string(options.smallRounds) + " rounds)");
  table.parameter("trips_per_round", trips);
  rows.addTo(table);
  const std::string ceiling = rawCeiling(table);
  table.compareWith(ceiling, "x ceiling");
  table.compareWith(kSocket, "x socket");
  table.note("Ceiling: the fastest raw queue row, \"" + ceiling + "\".");
  report.publish(table);
  const double ratio = table.ratio(kModule, ceiling);
  char shown[64];
  std::snprintf(shown, sizeof shown, "%.2fx raw queue ping-pong", ratio);
  report.goals().atMost("small request <= 1.25x raw queue ping-pong", ratio, 1.25, shown);

  nkBenchTable tail("Small request through the module, single trips (" + std::to_string(moduleTrips.size()) +
                    " of them" + (busy ? ", as many with the busy processes stopped" : "") + ")");
  tail.add("p50", {quantileOf(moduleTrips, 0.50)});
  tail.add("p99", {quantileOf(moduleTrips, 0.99)});
  if (busy) {
    tail.add("p50, the busy processes stopped", {quantileOf(quietTrips, 0.50)});
    tail.add("p99, the busy processes stopped", {quantileOf(quietTrips, 0.99)});
    tail.compareWith("p99, the busy processes stopped", "x quiet p99");
  }
  report.publish(tail);
  if (!busy) {
    // The p50 of the build before the doorbell, whose waits only spun and yielded:
    // 4.5-5.3 us on this project's machines; sleeping where that pays must not cost it.
    constexpr double kP50BeforeTheBell = 5.3e-6;
    const double p50 = tail.median("p50");
    report.goals().atMost("small request p50 <= 5.3 us (the build before the doorbell)", p50, kP50BeforeTheBell,
                          formatSeconds(p50));
  }
  if (busy) {
    const double tailRatio = tail.ratio("p99", "p99, the busy processes stopped");
    std::snprintf(shown, sizeof shown, "%.2fx quiet p99 (%s)", tailRatio, formatSeconds(tail.median("p99")).c_str());
    report.goals().atMost("small request p99 beside " + std::to_string(busy->processes()) + " busy <= 2x quiet p99",
                          tailRatio, 2.0, shown);
  }
}
