// The chunk codec alone: a 1080p frame encoded chunk by chunk into one 4096-byte
// buffer and decoded from it straight into its destination, against one memcpy.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "nkBenchTopics.h"
#include "nkPipeProtocol.h"

namespace {

const std::string kMemcpy = "memcpy of the frame";
const std::string kCodec = "encode + decode through one 4096-byte buffer";
constexpr std::size_t kFrameBytes = 1920u * 1080u * 4u;

}  // namespace

void runCodecTopic(const nkBenchOptions& options, nkBenchReport& report) {
  std::vector<std::uint8_t> source(kFrameBytes);
  // The cast keeps i * 7 modulo 256, so byte 37 holds 259 - 256 = 3.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> into(kFrameBytes, 0);
  std::vector<std::uint8_t> chunk(kQueueMessageSize, 0);
  std::string receivedKey;

  nkRoundRobin rows;
  rows.row(kMemcpy, [&] { return timeOnce([&] { std::memcpy(into.data(), source.data(), kFrameBytes); }); });
  rows.row(kCodec, [&] {
    // Both messages are built anew for a sample and outside timeOnce, so the figure holds the
    // chunk loop alone.
    nkPipeMessage out = nkPipeMessage::fromBytes(kImageKey, source.data(), kFrameBytes);
    nkPipeMessage in = nkPipeMessage::intoBuffer(receivedKey, into.data(), kFrameBytes);
    bool received = false;
    const double seconds = timeOnce([&] {
      // writeChunk returns true with the last chunk, and the flag is tested only after the body,
      // so that chunk is still read. received keeps the result of the latest readChunk, which at
      // the end is the one for the last chunk.
      for (bool last = false; !last;) {
        last = out.writeChunk(chunk.data());
        received = in.readChunk(chunk.data());
      }
    });
    // Checked after the clock has stopped, so the key comparison costs the row nothing.
    if (!received || receivedKey != kImageKey) throw std::runtime_error("the codec lost the frame");
    return seconds;
  });
  rows.warmUp();
  rows.run(options.codecRounds);
  // One comparison after the last round, outside the timed rows.
  if (std::memcmp(into.data(), source.data(), kFrameBytes) != 0) throw std::runtime_error("the codec changed the frame");

  // The title works out the size: 1920 * 1080 * 4 = 8294400 bytes.
  nkBenchTable table("Codec: a 1920x1080x4 frame (" + std::to_string(kFrameBytes) + " bytes, " +
                     std::to_string(chunksFor(std::string_view(kImageKey).size(), kFrameBytes)) + " chunks)");
  rows.addTo(table);
  table.compareWith(kMemcpy, "x memcpy");
  report.publish(table);
  const double ratio = table.ratio(kCodec, kMemcpy);
  char shown[64];
  std::snprintf(shown, sizeof shown, "%.2fx memcpy", ratio);
  report.goals().atMost("codec encode + decode <= 2.5x memcpy", ratio, 2.5, shown);
}
