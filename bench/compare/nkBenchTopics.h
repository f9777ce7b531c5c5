#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "nkBenchPipeName.h"
#include "nkBenchReport.h"
#include "nkBenchServers.h"
#include "nkDeadRunObjects.h"
#include "nkPipeMessage.h"

class nkBusyLoad;

// How many rounds each topic runs; every figure is a median over its rounds.
struct nkBenchOptions {
  int frameRounds = 61;
  int smallRounds = 101;
  int smallTripsPerRound = 200;
  int idleRounds = 101;
  int idleCallsPerRound = 20000;
  int codecRounds = 101;
  int memoryFrames = 8;
  double updateSecondsPerPeer = 3;
  int costRounds = 21;
  // How long the cost topic watches a waiting or idle process, each round.
  double costWindowSeconds = 2.0;
  int costWaitRounds = 3;
  int channelRounds = 15;
  int channelFramesPerPeer = 40;
  // The busy processes of the run (--busy), borrowed; null when there are none. A
  // topic may stop them for rows that it measures quiet beside busy ones.
  nkBusyLoad* busy = nullptr;
};

// Each topic publishes its tables and records its goals in the report.
void runFrameTopic(const nkBenchOptions& options, nkBenchReport& report);
void runSmallRequestTopic(const nkBenchOptions& options, nkBenchReport& report);
void runIdleTopic(const nkBenchOptions& options, nkBenchReport& report);
void runCodecTopic(const nkBenchOptions& options, nkBenchReport& report);
void runMemoryTopic(const nkBenchOptions& options, nkBenchReport& report);
void runUpdateTopic(const nkBenchOptions& options, nkBenchReport& report);
// The peer process of the update topic: attaches to `pipeName` and asks for frames,
// reading them at the pace of that name (stopped, slow, paused, fast).
int runUpdatePeer(const std::string& pipeName, const std::string& paceName);
void runCostTopic(const nkBenchOptions& options, nkBenchReport& report);
void runChannelsTopic(const nkBenchOptions& options, nkBenchReport& report);

// How the memory topic's peer takes its frames: through the queues, through them
// after one of half the size, or lent in shared memory (each read a byte per page).
enum class nkMemoryPeerMode { Queue, QueueGrowing, Shared };
const char* nkMemoryPeerModeName(nkMemoryPeerMode mode);

// The peer process of the memory topic: attaches to `pipeName`, takes `frames`
// frames of width x height the way `mode` says and writes its memory before the
// first frame and after the last on one line. The mode is given by its name.
int runMemoryPeer(const std::string& pipeName, std::int32_t width, std::int32_t height, int frames,
                  const std::string& modeName);

// The C++ peer of the cost topic: attaches to `pipeName`, writes "waiting", sends
// `script` and waits for the host to have run it. Exit status 0 when it has.
int runWaitingPeer(const std::string& pipeName, const std::string& script);

// A host and a peer exchanging requests of every kind for `seconds`, every reply
// checked; the host's memory at start and end. The requests are drawn from `seed`
// (0: from the clock; the seed is printed, so a failing soak can be repeated).
// Exit status 0 when all was right.
int runSoak(double seconds, const std::string& externalHost, std::uint64_t seed);

// The raw queues' rows, one per way of waiting.
struct nkRawWait {
  nkWaitStyle style;
  const char* label;
};
inline const nkRawWait kRawWaits[] = {
    {nkWaitStyle::Spinning, "raw message_queue, spinning try_send/try_receive"},
    {nkWaitStyle::Backoff, "raw message_queue, try_* paced by the pipe's backoff"},
    {nkWaitStyle::Blocking, "raw message_queue, blocking send/receive"},
};

// The design's ceiling in a table: the raw queue row with the lowest median.
inline std::string rawCeiling(const nkBenchTable& table) {
  std::string fastest = kRawWaits[0].label;
  for (const nkRawWait& wait : kRawWaits)
    if (table.median(wait.label) < table.median(fastest)) fastest = wait.label;
  return fastest;
}

// A pipe name of this run's own for one topic; see nkBenchPipeName. It carries the
// run's process id, as do the raw queues named after it, so that what a killed run
// left goes when a later run makes its first name.
class nkBenchPipe : public nkBenchPipeName {
 public:
  explicit nkBenchPipe(const std::string& topic) : nkBenchPipeName(nameFor(topic)) {}

 private:
  static std::string nameFor(const std::string& topic) {
    static const bool leftoversSwept = (nkRemoveObjectsOfDeadRuns(kPrefix), true);
    (void)leftoversSwept;
    return kPrefix + std::to_string(::getpid()) + "-" + topic;
  }
  static constexpr char kPrefix[] = "nkCompareBench-";
};

// The queue messages a message of `key` and `payloadBytes` travels in.
inline std::size_t chunksFor(std::size_t keyBytes, std::size_t payloadBytes) {
  const std::size_t content = keyBytes + payloadBytes + kMessageFieldsSize;
  return content == 0 ? 1 : (content + kChunkContentCapacity - 1) / kChunkContentCapacity;
}
