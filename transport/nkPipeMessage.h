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
  // Sending: `data` again, when the caller lent it writable.
  std::uint8_t* lentData = nullptr;

  // Sends owned copies of both texts.
  nkPipeMessage(std::string_view keyText, std::string_view valueText);
  // Sends `size` bytes at `bytes`, which the caller keeps valid and unchanged until
  // the message is sent, under an owned copy of the key.
  static nkPipeMessage fromBytes(std::string_view keyText, const void* bytes, std::uint64_t size);
  // The same with bytes lent for chunks in place (nkChunkInPlace): while a chunk is
  // out, its header stands over 8 of them; they are put back before it returns.
  static nkPipeMessage fromLentBytes(std::string_view keyText, std::uint8_t* bytes, std::uint64_t size);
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
  friend class nkChunkInPlace;

  nkPipeMessage(std::string* keyAt, std::string* valueAt, const std::uint8_t* bytes, std::uint8_t* buffer,
                std::uint64_t payloadSize, bool owned, std::uint8_t* lent = nullptr)
      : key(keyAt), value(valueAt), data(bytes), receiveBuffer(buffer), size(payloadSize), ownsStrings(owned),
        lentData(lent) {}

  std::uint8_t* destinationBegin() const;
  // Sending: the payload's bytes when chunks may be written over them (lent bytes, or
  // the value string the cursor owns), else null.
  std::uint8_t* writablePayload() const;
  // Resizes the value string; false when memory for that length cannot be had.
  bool sizeValue(std::uint64_t length);
  bool dropMessage();
};

// A full chunk after a message's first, moved by the queue in place: sent from the
// payload's own bytes, or received straight into the destination. Its 8 header bytes
// stand over the 8 payload bytes before it, which it keeps and puts back, so the
// queue's copy is the only one. Empty (chunk() null) where the next chunk cannot move
// in place; then writeChunk and readChunk go through a buffer. Lives for one try of
// the queue, during which nothing else may touch the message; neither copied nor moved.
class nkChunkInPlace {
 public:
  nkChunkInPlace() = default;
  // Sending: the next chunk, header written, when it is a full one after the first and
  // the payload's bytes may be written over.
  static nkChunkInPlace toSend(nkPipeMessage& message);
  // Receiving: room for a chunk at the cursor, when a full chunk's payload fits there.
  static nkChunkInPlace toReceive(nkPipeMessage& message);
  ~nkChunkInPlace() { putBack(); }
  nkChunkInPlace(const nkChunkInPlace&) = delete;
  nkChunkInPlace& operator=(const nkChunkInPlace&) = delete;

  // kQueueMessageSize bytes, or null.
  std::uint8_t* chunk() const { return at; }
  // Sending: the chunk counts as written, as writeChunk counts one; true when it was
  // the message's last.
  bool written();
  // Receiving: the queue filled chunk(); takes it into the message as readChunk does
  // and returns what readChunk would. Afterwards chunk() is null.
  bool taken();

 private:
  // Keeps the 8 bytes at `place`, then writes `header` (8 bytes, or none) over them.
  nkChunkInPlace(nkPipeMessage& message, std::uint8_t* place, const std::uint8_t* header);
  void putBack();

  nkPipeMessage* message = nullptr;
  std::uint8_t* at = nullptr;
  std::uint8_t kept[kChunkHeaderSize] = {};
};
