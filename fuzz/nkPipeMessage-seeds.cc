// Writes a few well-formed inputs for nkPipeMessage-fuzz into the directory given as
// the argument, so that the fuzzer starts from real chunk sequences.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nkFuzzInput.h"
#include "nkFuzzSeeds.h"
#include "nkPipeMessage.h"
#include "nkPipeProtocol.h"

namespace {

// The target takes byte 0 as the receive form and bytes 1 and 2 as the expected size, written here
// low byte first: 10240 (0x2800) becomes 0x00, 0x28.
nkSeedBytes header(bool receiveBufferForm, std::uint16_t expectedSize) {
  return {static_cast<std::uint8_t>(receiveBufferForm ? kFuzzReceiveBufferForm : 0),
          static_cast<std::uint8_t>(expectedSize), static_cast<std::uint8_t>(expectedSize >> 8)};
}

// Appends the chunks of one message, at most `chunkLimit` of them.
void appendMessage(nkSeedBytes& input, std::string_view key, std::size_t payloadSize, std::size_t chunkLimit = 64) {
  std::string payload(payloadSize, '\0');
  for (std::size_t i = 0; i < payloadSize; ++i) payload[i] = static_cast<char>('a' + i % 26);
  nkPipeMessage record(key, payload);
  std::array<std::uint8_t, kQueueMessageSize> buffer{};
  for (std::size_t chunks = 0; chunks < chunkLimit; ++chunks) {
    const bool complete = record.writeChunk(buffer.data());
    // The whole buffer goes in even when the last chunk is shorter: the target cuts its input
    // every kQueueMessageSize bytes, so a shorter piece would shift every later chunk.
    input.insert(input.end(), buffer.begin(), buffer.end());
    if (complete) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* const directory = nkSeedDirectory(argc, argv);
  if (!directory) return 2;
  bool ok = true;

  nkSeedBytes input = header(false, 0);
  appendMessage(input, kHasSceneKey, 4);
  // A failed write does not stop the later seeds; it only turns the exit code into 1.
  ok &= nkWriteSeed(directory, "one-chunk", input, kFuzzMaxInput);

  input = header(false, 0);
  appendMessage(input, "x", 0);
  appendMessage(input, kPythonKey, 4067);
  ok &= nkWriteSeed(directory, "empty-then-two-chunks", input, kFuzzMaxInput);

  input = header(true, 10240);
  appendMessage(input, kImageKey, 10240);
  ok &= nkWriteSeed(directory, "receive-buffer-three-chunks", input, kFuzzMaxInput);

  // The announced 101 differs from the expected 100, so the reader drops that message and must
  // still complete the next one.
  input = header(true, 100);
  appendMessage(input, kImageKey, 101);
  appendMessage(input, kImageKey, 100);
  ok &= nkWriteSeed(directory, "receive-buffer-wrong-then-right-size", input, kFuzzMaxInput);

  // The limit of 1 leaves the image message unfinished; the next first chunk then starts key,
  // total and payload afresh.
  input = header(false, 0);
  appendMessage(input, kImageKey, 10240, 1);
  appendMessage(input, kPythonKey, 5000);
  ok &= nkWriteSeed(directory, "first-chunk-replaces-message", input, kFuzzMaxInput);

  // Only a key length above kMaxKeyLength is refused, so this is the longest that passes.
  input = header(false, 0);
  appendMessage(input, std::string(kMaxKeyLength, 'k'), 1);
  ok &= nkWriteSeed(directory, "longest-key", input, kFuzzMaxInput);

  return ok ? 0 : 1;
}
