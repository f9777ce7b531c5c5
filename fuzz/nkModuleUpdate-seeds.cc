// Writes starting inputs for nkModuleUpdate-fuzz into the directory given as the
// argument: every command, a long script, a frame request, shared frames lent until
// busy, and the faults a peer can send (a cut-off chunk, wrong flags, an interrupted
// message, a huge announcement).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nkFuzzSeeds.h"
#include "nkModuleUpdateInput.h"
#include "nkPipeExtensions.h"
#include "nkPipeMessage.h"
#include "nkPipeProtocol.h"

namespace {

nkSeedBytes header(std::uint8_t state, std::uint8_t width, std::uint8_t height) { return {state, width, height}; }

void appendQueueMessage(nkSeedBytes& input, const std::uint8_t* bytes, std::size_t length) {
  input.push_back(static_cast<std::uint8_t>(length));
  input.push_back(static_cast<std::uint8_t>(length >> 8));
  input.insert(input.end(), bytes, bytes + length);
}

// The chunks of one message; the last one only as long as its chunk, unless `cut`
// shortens every chunk to that many bytes.
void appendMessage(nkSeedBytes& input, std::string_view key, std::size_t payloadSize, std::size_t cut = 0) {
  std::string payload(payloadSize, '\0');
  for (std::size_t i = 0; i < payloadSize; ++i) payload[i] = static_cast<char>('a' + i % 26);
  nkPipeMessage record(key, payload);
  std::size_t remaining = key.size() + payloadSize + kMessageFieldsSize;
  for (;;) {
    std::array<std::uint8_t, kQueueMessageSize> chunk{};
    const bool complete = record.writeChunk(chunk.data());
    const std::size_t length = complete ? remaining + kChunkHeaderSize : kQueueMessageSize;
    remaining -= length - kChunkHeaderSize;
    appendQueueMessage(input, chunk.data(), cut != 0 && cut < length ? cut : length);
    if (complete) return;
  }
}

// Only the first chunk of a message of several.
void appendFirstChunk(nkSeedBytes& input, std::string_view key, std::size_t payloadSize) {
  nkPipeMessage record(key, std::string(payloadSize, 'x'));
  std::array<std::uint8_t, kQueueMessageSize> chunk{};
  record.writeChunk(chunk.data());
  appendQueueMessage(input, chunk.data(), chunk.size());
}

// A first chunk alone: flags, key, an announced total and no payload.
void appendAnnouncement(nkSeedBytes& input, std::string_view key, std::uint64_t total, std::uint32_t flags) {
  nkSeedBytes chunk;
  for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<std::uint8_t>(flags >> (8 * i)));
  for (int i = 0; i < 8; ++i) chunk.push_back(static_cast<std::uint8_t>(std::uint64_t{key.size()} >> (8 * i)));
  chunk.insert(chunk.end(), key.begin(), key.end());
  for (int i = 0; i < 8; ++i) chunk.push_back(static_cast<std::uint8_t>(total >> (8 * i)));
  for (int i = 0; i < 4; ++i) chunk.push_back(0);
  appendQueueMessage(input, chunk.data(), chunk.size());
}

}  // namespace

int main(int argc, char** argv) {
  const char* const directory = nkSeedDirectory(argc, argv);
  if (!directory) return 2;
  bool ok = true;

  nkSeedBytes commands = header(kUpdateFuzzSceneLoaded, 8, 4);
  for (const std::string_view key : {kHasSceneKey, kIsRunningKey, kRenderImageKey, kPythonKey}) appendMessage(commands, key, 0);
  ok &= nkWriteSeed(directory, "commands", commands, kUpdateFuzzMaxInput);

  nkSeedBytes script = header(kUpdateFuzzControllerRunning, 3, 3);
  appendMessage(script, kPythonKey, 3 * kQueueMessageSize);
  appendMessage(script, kRenderImageKey, 10);
  ok &= nkWriteSeed(directory, "long-script-then-frame", script, kUpdateFuzzMaxInput);

  nkSeedBytes cut = header(0, 64, 64);
  appendMessage(cut, kRenderImageKey, 0, 20);
  appendMessage(cut, kPythonKey, 2 * kQueueMessageSize, 1000);
  appendMessage(cut, kIsRunningKey, 0);
  ok &= nkWriteSeed(directory, "cut-chunks", cut, kUpdateFuzzMaxInput);

  nkSeedBytes flags = header(kUpdateFuzzNoRenderWidget, 1, 1);
  for (std::uint32_t wrong : {0u, ChunkLast, ChunkPayload, ChunkPayload | ChunkLast, 0xfffffff8u | ChunkFirst})
    appendAnnouncement(flags, kHasSceneKey, 0, wrong);
  appendMessage(flags, kRenderImageKey, 0);
  ok &= nkWriteSeed(directory, "wrong-flags", flags, kUpdateFuzzMaxInput);

  nkSeedBytes interrupted = header(kUpdateFuzzSceneLoaded | kUpdateFuzzControllerRunning, 5, 7);
  appendFirstChunk(interrupted, kPythonKey, 2 * kQueueMessageSize);
  appendMessage(interrupted, kHasSceneKey, 0);
  ok &= nkWriteSeed(directory, "interrupted", interrupted, kUpdateFuzzMaxInput);

  nkSeedBytes huge = header(0, 2, 2);
  appendAnnouncement(huge, kPythonKey, std::uint64_t{1} << 62, ChunkFirst | ChunkPayload);
  appendAnnouncement(huge, kPythonKey, 3u << 20, ChunkFirst | ChunkPayload);
  appendAnnouncement(huge, kHasSceneKey, ~std::uint64_t{0}, ChunkFirst | ChunkPayload | ChunkLast);
  appendMessage(huge, kIsRunningKey, 0);
  ok &= nkWriteSeed(directory, "huge-announcements", huge, kUpdateFuzzMaxInput);

  // Frame requests of one token (8 bytes) until every slot is lent, a release that
  // names none of them (32 bytes), and one more request.
  nkSeedBytes shared = header(kUpdateFuzzControllerRunning, 6, 4);
  for (int i = 0; i < 4; ++i) appendMessage(shared, kFrameRequestKey, 8);
  appendMessage(shared, kFrameReleaseKey, 32);
  appendMessage(shared, kFrameRequestKey, 8);
  ok &= nkWriteSeed(directory, "shared-frames", shared, kUpdateFuzzMaxInput);

  return ok ? 0 : 1;
}
