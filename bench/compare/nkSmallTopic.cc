// A small request and its reply: "hasScene" through the module, against the same
// one-message exchange over the raw queues and over a Unix socket.
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "nkBenchHost.h"
#include "nkBenchServers.h"
#include "nkBenchTopics.h"
#include <nkpipe/nkPeerClient.h>

namespace {

const std::string kSocket = "Unix socket ping-pong";
const std::string kModule = "module: hasScene -> update -> reply (peer client)";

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
  rows.row(kModule, perTrip([&] {
             if (peer.hasScene()) throw std::runtime_error("hasScene answered true for an empty scene");
           }));
  rows.warmUp();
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
}
