#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The wire format between the two ends of a pipe. Every queue message is exactly
// kQueueMessageSize bytes; a chunk fills its first bytes, little-endian, unaligned.
constexpr std::size_t kQueueMessageSize = 4096;
constexpr std::size_t kQueueDepth = 256;
constexpr std::size_t kFlagsFieldSize = 4;
constexpr std::size_t kPayloadLengthFieldSize = 4;
constexpr std::size_t kKeyLengthFieldSize = 8;
constexpr std::size_t kTotalSizeFieldSize = 8;
// Per-chunk overhead: the flags word and the payload-length word.
constexpr std::size_t kChunkHeaderSize = kFlagsFieldSize + kPayloadLengthFieldSize;
// Per-message overhead inside the content: the key-length and total-size fields.
constexpr std::size_t kMessageFieldsSize = kKeyLengthFieldSize + kTotalSizeFieldSize;
constexpr std::size_t kChunkContentCapacity = kQueueMessageSize - kChunkHeaderSize;  // 4088
constexpr std::size_t kMaxKeyLength = kChunkContentCapacity - kMessageFieldsSize;    // 4072
// A received value is sized from its first chunk up to this; a larger one grows as
// its payload arrives, so that a mere announcement cannot exhaust the receiver.
constexpr std::uint64_t kValueSizedAtOnce = 64u << 20;

// Chunk flags; every other bit is written as 0 and ignored.
constexpr std::uint32_t ChunkFirst = 1;    // key length, key and total payload size follow
constexpr std::uint32_t ChunkPayload = 2;  // a payload-length word and that many bytes follow
constexpr std::uint32_t ChunkLast = 4;     // the message is complete after this chunk

// A cursor over one message: where its key and payload come from or go to, and how
// far its encoding into chunks or its decoding from them has come. The cursor owns
// `key` and `value` only when `ownsStrings` is set; `data` and `receiveBuffer` always
// belong to the caller. Idle when sending: encodedBytes == 0; idle when receiving:
// cursor == nullptr.
struct nkPipeMessage {
  std::string* key = nullptr;
  std::string* value = nullptr;
  const std::uint8_t* data = nullptr;
  std::uint8_t* receiveBuffer = nullptr;
  std::uint64_t size = 0;
  std::uint64_t encodedBytes = 0;
  std::uint64_t payloadOffset = 0;
  std::uint8_t* cursor = nullptr;
  bool ownsStrings = false;

  // Sends owned copies of both texts.
  nkPipeMessage(std::string_view keyText, std::string_view valueText);
  // Sends `size` bytes at `bytes`, which the caller keeps valid and unchanged until
  // the message is sent, under an owned copy of the key.
  static nkPipeMessage fromBytes(std::string_view keyText, const void* bytes, std::uint64_t size);
  // Receives messages into the caller's strings, which must outlive the cursor.
  static nkPipeMessage intoStrings(std::string& keyInto, std::string& valueInto);
  // Receives only a message of exactly `size` payload bytes, straight into the
  // caller's `buffer` (not null) of that many bytes; the key goes into `keyInto`. A
  // message of another size is refused.
  static nkPipeMessage intoBuffer(std::string& keyInto, std::uint8_t* buffer, std::uint64_t size);
  ~nkPipeMessage();

  nkPipeMessage(const nkPipeMessage&) = delete;
  nkPipeMessage& operator=(const nkPipeMessage&) = delete;

  // Writes the next chunk at the start of `buffer` (kQueueMessageSize bytes) and
  // advances the sending progress; true when this chunk completes the message.
  // Never writes past the buffer: a cursor that is not encodable() yields an empty
  // chunk (flags 0) that readers ignore.
  bool writeChunk(std::uint8_t* buffer);

  // Takes one received queue message (kQueueMessageSize bytes) into the cursor;
  // true when it completes a message. Chunks outside the format drop the message
  // in progress and are refused without reading or writing out of bounds.
  bool readChunk(const std::uint8_t* buffer);

  // Of a message being received: the payload bytes that came so far.
  std::uint64_t receivedBytes() const;
  // Whether the chunk format can carry the cursor's key and payload size.
  bool encodable() const;

  // Gives up the message in progress: a receiving cursor is idle again, a sending one
  // starts again at the first chunk.
  void abandon();

 private:
  nkPipeMessage(std::string* keyAt, std::string* valueAt, const std::uint8_t* bytes, std::uint8_t* buffer,
                std::uint64_t payloadSize, bool owned)
      : key(keyAt), value(valueAt), data(bytes), receiveBuffer(buffer), size(payloadSize), ownsStrings(owned) {}

  std::uint8_t* destinationBegin() const;
  // Resizes the value string; false when memory for that length cannot be had.
  bool sizeValue(std::uint64_t length);
  bool dropMessage();
};
