// Arbitrary queue messages into one receiving cursor, in either receive form. Beside the
// sanitizers' checks, every result is compared with a plain model of the reader's rules,
// and every completed message with the payload bytes its chunks carried.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "nkFuzzCheck.h"
#include "nkFuzzInput.h"
#include "nkPipeMessage.h"

namespace {

// A value string this long is allocated and zeroed on every first chunk that announces
// it. Larger totals that a string could hold are folded below this, since AddressSanitizer
// ends the process on a failed allocation instead of throwing; totals beyond what a
// string can hold stay as they are and exercise the refusal without allocating.
constexpr std::uint64_t kFoldedTotalLimit = std::uint64_t{1} << 16;

// The reader's rules, written plainly: what readChunk must return and what a completed
// message must hold.
class nkReaderModel {
 public:
  nkReaderModel(bool receiveBufferForm, std::uint64_t expectedSize)
      : receiveBufferForm(receiveBufferForm), expectedSize(expectedSize) {}

  bool take(const std::uint8_t* message) {
    const std::uint32_t flags = static_cast<std::uint32_t>(nkFuzzLoad(message, 4));
    std::uint64_t position = 4;
    if (flags & ChunkFirst) {
      const std::uint64_t keyLength = nkFuzzLoad(message + 4, 8);
      if (keyLength > kMaxKeyLength) return drop();
      key.assign(reinterpret_cast<const char*>(message + 12), keyLength);
      total = nkFuzzLoad(message + 12 + keyLength, 8);
      if (receiveBufferForm ? total != expectedSize : total > std::string().max_size()) return drop();
      receiving = true;
      payload.clear();
      position = 20 + keyLength;
    } else if (!receiving) {
      return false;
    }
    if (flags & ChunkPayload) {
      const std::uint64_t length = nkFuzzLoad(message + position, 4);
      position += 4;
      if (length > kQueueMessageSize - position || length > total - payload.size()) return drop();
      payload.append(reinterpret_cast<const char*>(message + position), length);
    }
    if (!(flags & ChunkLast)) return false;
    receiving = false;
    return payload.size() == total;
  }

  const bool receiveBufferForm;
  const std::uint64_t expectedSize;
  bool receiving = false;
  std::string key;
  std::uint64_t total = 0;
  std::string payload;

 private:
  bool drop() {
    receiving = false;
    return false;
  }
};

// Folds a large total of a first chunk whose fields fit; see kFoldedTotalLimit.
void foldTotal(std::uint8_t* message) {
  if (!(nkFuzzLoad(message, 4) & ChunkFirst)) return;
  const std::uint64_t keyLength = nkFuzzLoad(message + 4, 8);
  if (keyLength > kMaxKeyLength) return;
  const std::uint64_t total = nkFuzzLoad(message + 12 + keyLength, 8);
  if (total > kFoldedTotalLimit && total <= std::string().max_size())
    nkFuzzStore(message + 12 + keyLength, total % (kFoldedTotalLimit + 1), 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t inputSize) {
  if (inputSize < kFuzzHeaderSize) return 0;
  const bool receiveBufferForm = input[0] & kFuzzReceiveBufferForm;
  const std::uint64_t expectedSize = nkFuzzLoad(input + 1, 2);
  input += kFuzzHeaderSize;
  inputSize -= kFuzzHeaderSize;

  std::string key = "stale key";
  std::string value = "stale value";
  // Exactly the expected size, so that a byte written past it is caught.
  std::unique_ptr<std::uint8_t[]> buffer;
  if (receiveBufferForm) buffer = std::make_unique<std::uint8_t[]>(expectedSize);
  nkPipeMessage record = receiveBufferForm ? nkPipeMessage::intoBuffer(key, buffer.get(), expectedSize)
                                           : nkPipeMessage::intoStrings(key, value);
  nkReaderModel model(receiveBufferForm, expectedSize);

  // The reader gets exactly one queue message; a read past it is caught.
  auto message = std::make_unique<std::array<std::uint8_t, kQueueMessageSize>>();
  for (std::size_t offset = 0; offset < inputSize; offset += kQueueMessageSize) {
    const std::size_t taken = std::min(kQueueMessageSize, inputSize - offset);
    std::copy_n(input + offset, taken, message->begin());
    std::fill(message->begin() + taken, message->end(), 0);
    if (!receiveBufferForm) foldTotal(message->data());

    const bool complete = record.readChunk(message->data());

    NK_FUZZ_CHECK(complete == model.take(message->data()));
    NK_FUZZ_CHECK((record.cursor != nullptr) == model.receiving);
    NK_FUZZ_CHECK(key.size() <= kMaxKeyLength);
    if (receiveBufferForm) NK_FUZZ_CHECK(record.size == expectedSize);
    const std::uint8_t* destination =
        receiveBufferForm ? buffer.get() : reinterpret_cast<const std::uint8_t*>(value.data());
    if (model.receiving) NK_FUZZ_CHECK(record.cursor == destination + model.payload.size());
    if (complete) {
      NK_FUZZ_CHECK(record.cursor == nullptr);
      NK_FUZZ_CHECK(record.size == model.total);
      NK_FUZZ_CHECK(receiveBufferForm || value.size() == record.size);
      NK_FUZZ_CHECK(key == model.key);
      NK_FUZZ_CHECK(std::memcmp(model.payload.data(), destination, model.payload.size()) == 0);
    }
  }
  return 0;
}
