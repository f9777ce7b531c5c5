// The transport alone against the raw queues underneath it, between two processes:
// a frame request answered with 1920 x 1080 x 4 bytes, and a small request-reply
// round trip. The whole module path and the other alternatives are nkCompareBench's.
#include <boost/interprocess/ipc/message_queue.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "nkChildProcess.h"
#include "nkBenchPipeName.h"
#include "nkBenchReport.h"
#include "nkMessagePipe.h"
#include "nkPipeProtocol.h"

namespace bip = boost::interprocess;

namespace {

// 8,294,400 bytes; benchFrame uses it for the memcpy, for the host's sendData and for the size of
// the receiving buffer, so all three must agree.
constexpr std::size_t kFrameBytes = 1920u * 1080u * 4u;
// The first byte of a raw request that ends serveRaw. The measured requests start with 1, so none
// of them is taken for a stop.
constexpr std::uint8_t kStop = 0xff;

// Two raw queues of the pipe's geometry: requests one way, replies the other.
struct RawQueues {
  explicit RawQueues(const std::string& base) : base(base) {
    // create_only throws when the name already exists, so queues left behind under these names
    // have to go first.
    remove();
    request = std::make_unique<bip::message_queue>(bip::create_only, (base + "_req").c_str(), kQueueDepth,
                                                   kQueueMessageSize);
    reply = std::make_unique<bip::message_queue>(bip::create_only, (base + "_rep").c_str(), kQueueDepth,
                                                 kQueueMessageSize);
  }
  ~RawQueues() { remove(); }
  void remove() {
    bip::message_queue::remove((base + "_req").c_str());
    bip::message_queue::remove((base + "_rep").c_str());
  }
  std::string base;
  std::unique_ptr<bip::message_queue> request;
  std::unique_ptr<bip::message_queue> reply;
};

// A host that polls without sleeping: spins on the queue until a request waits.
void waitForRequest(nkMessagePipe& pipe) {
  // Spinning keeps a sleep and its wake-up out of the measured time, at the price of a core kept
  // busy while the host is idle.
  while (pipe.pendingMessages() == 0) {
  }
}

// Blocks until a message is there. `into` must have room for kQueueMessageSize bytes, since Boost
// refuses a buffer smaller than the queue's largest message.
void rawReceive(bip::message_queue& queue, std::uint8_t* into) {
  bip::message_queue::size_type length;
  unsigned int priority;
  queue.receive(into, kQueueMessageSize, length, priority);
}

void rawPollReceive(bip::message_queue& queue, std::uint8_t* into) {
  bip::message_queue::size_type length;
  unsigned int priority;
  // try_receive returns false at once on an empty queue, so this is the raw counterpart of
  // waitForRequest.
  while (!queue.try_receive(into, kQueueMessageSize, length, priority)) {
  }
}

// Replies to each request with `replyChunks` chunks taken straight from `source`.
void serveRaw(RawQueues& queues, const std::vector<std::uint8_t>& source, std::size_t replyChunks) {
  std::uint8_t request[kQueueMessageSize];
  for (;;) {
    rawPollReceive(*queues.request, request);
    if (request[0] == kStop) return;
    // `source` must hold replyChunks * kQueueMessageSize bytes. send blocks while the reply queue
    // is full, so the requester has to drain it as the chunks come; equal priorities keep them in
    // order.
    for (std::size_t i = 0; i < replyChunks; ++i) queues.reply->send(&source[i * kQueueMessageSize], kQueueMessageSize, 0);
  }
}

void servePipe(const std::string& name, const std::uint8_t* frame, std::size_t frameBytes, bool replyWithFrame) {
  // The child opens an end of its own here, after the parent has opened the first one.
  nkMessagePipe pipe(name);
  if (!pipe.open()) throw std::runtime_error("bench child: open failed");
  std::string key, value;
  for (;;) {
    waitForRequest(pipe);
    nkPipeMessage request = nkPipeMessage::intoStrings(key, value);
    if (!pipe.receive(request, 0)) throw std::runtime_error("bench child: receive failed");
    // Checked before any reply, so a stop is not answered and the parent must not wait for one.
    if (key == "stop") return;
    if (replyWithFrame) {
      pipe.sendData(kImageKey, frame, frameBytes, 0);
    } else {
      nkPipeMessage reply(kHasSceneKey, kTrueValue);
      pipe.send(reply, 0);
    }
  }
}

void stopRaw(RawQueues& queues) {
  // Only the first byte is kStop and the rest are zero; serveRaw looks at no other byte.
  std::uint8_t stop[kQueueMessageSize] = {kStop};
  queues.request->send(stop, sizeof stop, 0);
}

void stopPipe(nkMessagePipe& pipe) {
  nkPipeMessage stop("stop", "");
  pipe.send(stop, 0);
}

void benchFrame(int rounds) {
  // Rounds up to whole chunks, so that the raw queues carry as many messages as the framed image
  // needs: adding capacity - 1 before dividing makes a total of capacity + 1 bytes come to 2
  // chunks, and one of exactly capacity come to 1.
  const std::size_t chunks = (kFrameBytes + 5 + kMessageFieldsSize + kChunkContentCapacity - 1) / kChunkContentCapacity;
  // Sized in whole queue messages rather than kFrameBytes, because serveRaw reads full messages
  // from it and the raw rounds write as many into `received`.
  std::vector<std::uint8_t> frame(chunks * kQueueMessageSize, 0x5a);
  std::vector<std::uint8_t> received(frame.size());
  const nkBenchPipeName pipeName("nkbench_frame_" + std::to_string(::getpid()));
  const std::string& base = pipeName.name();

  // Created before the child starts, so that serveRaw finds both queues in place through the
  // captured reference.
  RawQueues raw(base + "_raw");
  nkChildProcess rawHost([&](nkParentLink&) {
    serveRaw(raw, frame, chunks);
    return 0;
  });
  nkMessagePipe peer(base);
  if (!peer.open()) throw std::runtime_error("open failed");
  nkChildProcess pipeHost([&](nkParentLink&) {
    servePipe(base, frame.data(), kFrameBytes, true);
    return 0;
  });
  // Waits until the host has opened its end, which keeps its start-up out of the first timed
  // round.
  while (peer.otherSide() != nkLiveness::Alive) {
  }

  std::vector<double> copy, rawTimes, pipeTimes;
  std::uint8_t request[kQueueMessageSize] = {1};
  for (int round = 0; round < rounds; ++round) {
    copy.push_back(timeOnce([&] { std::memcpy(received.data(), frame.data(), kFrameBytes); }));
    rawTimes.push_back(timeOnce([&] {
      raw.request->send(request, sizeof request, 0);
      // Takes exactly the number of chunks serveRaw sends. One more would block for good, and one
      // left over would be read as part of the next round's reply.
      for (std::size_t i = 0; i < chunks; ++i) rawReceive(*raw.reply, &received[i * kQueueMessageSize]);
    }));
    pipeTimes.push_back(timeOnce([&] {
      nkPipeMessage renderImage(kRenderImageKey, "");
      peer.send(renderImage, 0);
      std::string key;
      // The value goes straight into the caller's buffer, so no string of frame size is allocated
      // inside the timed part.
      nkPipeMessage image = nkPipeMessage::intoBuffer(key, received.data(), kFrameBytes);
      if (!peer.receive(image, 0)) throw std::runtime_error("frame lost");
    }));
  }
  // Both hosts loop until they get a stop, so each needs its own before the child objects go out
  // of scope.
  stopRaw(raw);
  stopPipe(peer);

  nkBenchTable table("Frame 1920x1080x4 (" + std::to_string(kFrameBytes) + " bytes, " + std::to_string(chunks) +
                     " chunks), request to last byte");
  table.add("memcpy of the frame", copy);
  table.add("raw message_queue, same chunks", rawTimes);
  table.add("pipe send + sendData / receive", pipeTimes);
  table.compareWith("memcpy of the frame", "x memcpy");
  table.compareWith("raw message_queue, same chunks", "x raw queue");
  table.print();
}

void benchSmall(int rounds, int tripsPerRound) {
  const nkBenchPipeName pipeName("nkbench_small_" + std::to_string(::getpid()));
  const std::string& base = pipeName.name();
  // serveRaw sends one full message from here for each request; its content does not matter, but
  // its size does.
  const std::vector<std::uint8_t> unused(kQueueMessageSize);
  RawQueues raw(base + "_raw");
  nkChildProcess rawHost([&](nkParentLink&) {
    serveRaw(raw, unused, 1);
    return 0;
  });
  nkMessagePipe peer(base);
  if (!peer.open()) throw std::runtime_error("open failed");
  nkChildProcess pipeHost([&](nkParentLink&) {
    // With replyWithFrame false the frame pointer is never read, so null and 0 will do.
    servePipe(base, nullptr, 0, false);
    return 0;
  });
  while (peer.otherSide() != nkLiveness::Alive) {
  }

  std::vector<double> rawTimes, pipeTimes;
  std::uint8_t request[kQueueMessageSize] = {1};
  std::uint8_t reply[kQueueMessageSize];
  std::string key, value;
  for (int round = 0; round < rounds; ++round) {
    // Each sample is the mean of tripsPerRound trips, which spreads the cost of reading the clock:
    // a round of 2000 trips taking 10 ms counts as 5 us a trip.
    rawTimes.push_back(timeOnce([&] {
      for (int trip = 0; trip < tripsPerRound; ++trip) {
        raw.request->send(request, sizeof request, 0);
        rawReceive(*raw.reply, reply);
      }
    }) / tripsPerRound);
    pipeTimes.push_back(timeOnce([&] {
      for (int trip = 0; trip < tripsPerRound; ++trip) {
        // Built anew on each trip, so the pipe's figure includes making the messages as well as
        // moving them.
        nkPipeMessage hasScene(kHasSceneKey, "");
        peer.send(hasScene, 0);
        nkPipeMessage answer = nkPipeMessage::intoStrings(key, value);
        if (!peer.receive(answer, 0)) throw std::runtime_error("reply lost");
      }
    }) / tripsPerRound);
  }
  stopRaw(raw);
  stopPipe(peer);

  nkBenchTable table("Small request and reply (one chunk each way), per round trip");
  table.add("raw message_queue ping-pong", rawTimes);
  table.add("pipe send / receive round trip", pipeTimes);
  table.compareWith("raw message_queue ping-pong", "x raw queue");
  table.print();
}

}  // namespace

int main(int argc, char** argv) {
  const int frameRounds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int smallRounds = argc > 2 ? std::atoi(argv[2]) : 30;
  // Both hosts spin during the rounds of either transport, so with this process three want a core
  // at once; with fewer online they compete, and the times need reading in that light.
  std::printf("nkPipeBench: %ld cores online\n", ::sysconf(_SC_NPROCESSORS_ONLN));
  benchFrame(frameRounds);
  // With the default 30 rounds this makes 60,000 round trips for each transport.
  benchSmall(smallRounds, 2000);
  return 0;
}
