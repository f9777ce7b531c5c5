// Writes a few well-formed inputs for nkPipeMessage-fuzz into the directory given as
// the argument, so that the fuzzer starts from real chunk sequences.

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "nkFuzzInput.h"
#include "nkPipeMessage.h"
#include "nkPipeProtocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header(bool receiveBufferForm, std::uint16_t expectedSize) {
  return {static_cast<std::uint8_t>(receiveBufferForm ? kFuzzReceiveBufferForm : 0),
          static_cast<std::uint8_t>(expectedSize), static_cast<std::uint8_t>(expectedSize >> 8)};
}

// Appends the chunks of one message, at most `chunkLimit` of them.
void appendMessage(Bytes& input, std::string_view key, std::size_t payloadSize, std::size_t chunkLimit = 64) {
  std::string payload(payloadSize, '\0');
  for (std::size_t i = 0; i < payloadSize; ++i) payload[i] = static_cast<char>('a' + i % 26);
  nkPipeMessage record(key, payload);
  std::array<std::uint8_t, kQueueMessageSize> buffer{};
  for (std::size_t chunks = 0; chunks < chunkLimit; ++chunks) {
    const bool complete = record.writeChunk(buffer.data());
    input.insert(input.end(), buffer.begin(), buffer.end());
    if (complete) break;
  }
}

bool write(const std::string& directory, const std::string& name, const Bytes& input) {
  if (input.size() > kFuzzMaxInput) {
    std::fprintf(stderr, "seed %s is %zu bytes, over the fuzzer's %zu\n", name.c_str(), input.size(), kFuzzMaxInput);
    return false;
  }
  std::ofstream file(directory + "/seed-" + name, std::ios::binary);
  file.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  if (!file) std::fprintf(stderr, "cannot write seed %s into %s\n", name.c_str(), directory.c_str());
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::string directory = argv[1];
  bool ok = true;

  Bytes input = header(false, 0);
  appendMessage(input, kHasSceneKey, 4);
  ok &= write(directory, "one-chunk", input);

  input = header(false, 0);
  appendMessage(input, "x", 0);
  appendMessage(input, kPythonKey, 4067);
  ok &= write(directory, "empty-then-two-chunks", input);

  input = header(true, 10240);
  appendMessage(input, kImageKey, 10240);
  ok &= write(directory, "receive-buffer-three-chunks", input);

  input = header(true, 100);
  appendMessage(input, kImageKey, 101);
  appendMessage(input, kImageKey, 100);
  ok &= write(directory, "receive-buffer-wrong-then-right-size", input);

  input = header(false, 0);
  appendMessage(input, kImageKey, 10240, 1);
  appendMessage(input, kPythonKey, 5000);
  ok &= write(directory, "first-chunk-replaces-message", input);

  input = header(false, 0);
  appendMessage(input, std::string(kMaxKeyLength, 'k'), 1);
  ok &= write(directory, "longest-key", input);

  return ok ? 0 : 1;
}
