/*
 * Splits one key and payload into fixed-size queue chunks and rebuilds them on the other side. A
 * sender repeats writeChunk and a receiver repeats readChunk until it returns true; progress stays
 * in the cursor, so a transfer can pause between chunks. After a message's first chunk,
 * nkChunkInPlace can stand in for either call: it lends the queue a stretch of the payload's own
 * memory and advances the same counters, so the two routes may alternate within one message.
 */
#include "nkPipeMessage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace {

// The wire is little-endian; on such hosts these compile to plain unaligned moves.
template <class T>
T loadLittleEndian(const std::uint8_t* from) {
  T value;
  std::memcpy(&value, from, sizeof value);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = sizeof value == 8 ? __builtin_bswap64(value) : __builtin_bswap32(value);
#endif
  return value;
}

template <class T>
void storeLittleEndian(std::uint8_t* to, T value) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = sizeof value == 8 ? __builtin_bswap64(value) : __builtin_bswap32(value);
#endif
  std::memcpy(to, &value, sizeof value);
}

// A first chunk has its flags at 0 and the key length at 4, so the key starts here. With a 5-byte
// key the total size is at 17, the payload length at 25 and the payload at 29.
constexpr std::size_t kKeyOffset = kFlagsFieldSize + kKeyLengthFieldSize;  // 12

}  // namespace

nkPipeMessage::nkPipeMessage(std::string_view keyText, std::string_view valueText) {
  // Both copies exist before either is released: if the second allocation throws, the first is
  // still freed, which the destructor would not do after a failed constructor.
  auto ownedKey = std::make_unique<std::string>(keyText);
  auto ownedValue = std::make_unique<std::string>(valueText);
  key = ownedKey.release();
  value = ownedValue.release();
  size = value->size();
  ownsStrings = true;
}

nkPipeMessage nkPipeMessage::fromBytes(std::string_view keyText, const void* bytes, std::uint64_t size) {
  return nkPipeMessage(std::make_unique<std::string>(keyText).release(), nullptr,
                       static_cast<const std::uint8_t*>(bytes), nullptr, size, true);
}

nkPipeMessage nkPipeMessage::fromLentBytes(std::string_view keyText, std::uint8_t* bytes, std::uint64_t size) {
  return nkPipeMessage(std::make_unique<std::string>(keyText).release(), nullptr, bytes, nullptr, size, true, bytes);
}

nkPipeMessage nkPipeMessage::intoStrings(std::string& keyInto, std::string& valueInto) {
  return nkPipeMessage(&keyInto, &valueInto, nullptr, nullptr, 0, false);
}

nkPipeMessage nkPipeMessage::intoBuffer(std::string& keyInto, std::uint8_t* buffer, std::uint64_t size) {
  return nkPipeMessage(&keyInto, nullptr, nullptr, buffer, size, false);
}

nkPipeMessage::~nkPipeMessage() {
  if (ownsStrings) {
    delete key;
    delete value;
  }
}

// The content is key length, key, total size and payload, cut into pieces of 4088 bytes. A 4-byte
// key with 10000 payload bytes makes 10020 bytes of content: the first chunk carries 4068 payload
// bytes, the second 4088 and the last 1844.
bool nkPipeMessage::writeChunk(std::uint8_t* buffer) {
  const std::uint64_t keyLength = key->size();
  // Tested before the sum below, which could otherwise wrap. The true returned here only ends the
  // caller's loop; encodable() tells whether anything could be sent.
  if (!encodable()) {
    storeLittleEndian<std::uint32_t>(buffer, 0);
    encodedBytes = 0;
    payloadOffset = 0;
    return true;
  }
  const std::uint64_t contentLength = keyLength + size + kMessageFieldsSize;
  const std::uint64_t remaining = contentLength - encodedBytes;
  const bool first = encodedBytes == 0;
  const bool last = remaining <= kChunkContentCapacity;
  const std::size_t chunkLength = last ? remaining + kChunkHeaderSize : kQueueMessageSize;

  const std::uint32_t flags = ChunkPayload | (first ? ChunkFirst : 0) | (last ? ChunkLast : 0);
  storeLittleEndian(buffer, flags);
  std::size_t lengthOffset = kFlagsFieldSize;
  if (first) {
    storeLittleEndian(buffer + kFlagsFieldSize, keyLength);
    std::memcpy(buffer + kKeyOffset, key->data(), keyLength);
    storeLittleEndian(buffer + kKeyOffset + keyLength, size);
    lengthOffset = kKeyOffset + keyLength + kTotalSizeFieldSize;
  }
  // Whatever the header fields leave is payload. A 4072-byte key puts the length word in the
  // chunk's last 4 bytes, and the payload length is then 0.
  const std::size_t payloadLength = chunkLength - lengthOffset - kPayloadLengthFieldSize;
  storeLittleEndian(buffer + lengthOffset, static_cast<std::uint32_t>(payloadLength));
  // With an empty payload data and value may both be null, so neither is touched.
  if (payloadLength != 0) {
    const std::uint8_t* source = data ? data : reinterpret_cast<const std::uint8_t*>(value->data());
    std::memcpy(buffer + lengthOffset + kPayloadLengthFieldSize, source + payloadOffset, payloadLength);
  }
  payloadOffset += payloadLength;
  encodedBytes += chunkLength - kChunkHeaderSize;
  if (encodedBytes != contentLength) return false;
  encodedBytes = 0;
  payloadOffset = 0;
  return true;
}

bool nkPipeMessage::readChunk(const std::uint8_t* buffer) {
  const std::uint32_t flags = loadLittleEndian<std::uint32_t>(buffer);
  std::size_t position = kFlagsFieldSize;
  if (flags & ChunkFirst) {
    const std::uint64_t keyLength = loadLittleEndian<std::uint64_t>(buffer + kFlagsFieldSize);
    // Within this limit every field of a first chunk fits in the queue message.
    if (keyLength > kMaxKeyLength) return dropMessage();
    key->assign(reinterpret_cast<const char*>(buffer + kKeyOffset), keyLength);
    const std::uint64_t totalSize = loadLittleEndian<std::uint64_t>(buffer + kKeyOffset + keyLength);
    if (receiveBuffer) {
      if (totalSize != size) return dropMessage();
    } else {
      // An announcement alone must not commit the receiver's memory: beyond a limit
      // the value grows as the payload really arrives.
      if (totalSize > value->max_size()) return dropMessage();
      size = totalSize;
      if (!sizeValue(std::min<std::uint64_t>(totalSize, kValueSizedAtOnce))) return dropMessage();
    }
    // Set after sizing, which can move the string's storage. It is non-null even for an empty
    // value, so a message without payload still counts as begun. A first chunk in the middle of a
    // message also lands here and replaces that message.
    cursor = destinationBegin();
    position = kKeyOffset + keyLength + kTotalSizeFieldSize;
  } else if (!cursor) {
    // The remaining chunks of a dropped message end here, ignored until a new first chunk comes.
    return false;
  }

  // Kept as an offset, because growing the value below can move its storage and leave cursor
  // dangling.
  std::uint64_t received = static_cast<std::uint64_t>(cursor - destinationBegin());
  if (flags & ChunkPayload) {
    const std::uint32_t payloadLength = loadLittleEndian<std::uint32_t>(buffer + position);
    position += kPayloadLengthFieldSize;
    // received never exceeds size, so the subtraction cannot wrap. The first test keeps the read
    // inside the queue message, the second keeps the write inside the destination.
    if (payloadLength > kQueueMessageSize - position || payloadLength > size - received) return dropMessage();
    if (!receiveBuffer && received + payloadLength > value->size()) {
      // Doubling limits how often the bytes are copied: a 200 MiB value grows from 64 to 128 to
      // 200 MiB.
      if (!sizeValue(std::min<std::uint64_t>(size, std::max<std::uint64_t>(2 * value->size(), received + payloadLength))))
        return dropMessage();
    }
    if (payloadLength != 0) std::memcpy(destinationBegin() + received, buffer + position, payloadLength);
    received += payloadLength;
    cursor = destinationBegin() + received;
  }

  if (!(flags & ChunkLast)) return false;
  cursor = nullptr;
  return received == size;
}

bool nkPipeMessage::sizeValue(std::uint64_t length) {
  // Callers never pass more than the total, which is checked against max_size().
  try {
    value->resize(length);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool nkPipeMessage::encodable() const {
  // Neither a longer key nor a content length beyond 64 bits fits the format.
  const std::uint64_t keyLength = key->size();
  return keyLength <= kMaxKeyLength && size <= std::numeric_limits<std::uint64_t>::max() - kMessageFieldsSize - keyLength;
}

std::uint64_t nkPipeMessage::receivedBytes() const {
  return cursor ? static_cast<std::uint64_t>(cursor - destinationBegin()) : 0;
}

std::uint8_t* nkPipeMessage::destinationBegin() const {
  return receiveBuffer ? receiveBuffer : reinterpret_cast<std::uint8_t*>(value->data());
}

std::uint8_t* nkPipeMessage::writablePayload() const {
  if (lentData) return lentData;
  return ownsStrings && !data && value ? reinterpret_cast<std::uint8_t*>(value->data()) : nullptr;
}

void nkPipeMessage::abandon() {
  cursor = nullptr;
  encodedBytes = 0;
  payloadOffset = 0;
}

bool nkPipeMessage::dropMessage() {
  cursor = nullptr;
  return false;
}

nkChunkInPlace::nkChunkInPlace(nkPipeMessage& message, std::uint8_t* place, const std::uint8_t* header)
    : message(&message), at(place) {
  std::memcpy(kept, at, sizeof kept);
  if (header) std::memcpy(at, header, sizeof kept);
}

nkChunkInPlace nkChunkInPlace::toSend(nkPipeMessage& message) {
  // The test below looks at payloadOffset as well as encodedBytes, because a long key can leave
  // the first chunk with fewer than 8 payload bytes, too few for the next header to stand over.
  std::uint8_t* payload = message.writablePayload();
  // Past the first chunk the content left is payload only.
  if (!payload || message.encodedBytes == 0 || message.payloadOffset < kChunkHeaderSize ||
      message.size - message.payloadOffset < kChunkContentCapacity)
    return {};
  const bool last = message.size - message.payloadOffset == kChunkContentCapacity;
  std::uint8_t header[kChunkHeaderSize];
  storeLittleEndian<std::uint32_t>(header, ChunkPayload | (last ? ChunkLast : 0));
  storeLittleEndian(header + kFlagsFieldSize, static_cast<std::uint32_t>(kChunkContentCapacity));
  // With 4068 bytes sent, the header covers payload bytes 4060 to 4067 and the chunk ends before
  // byte 8156.
  return nkChunkInPlace(message, payload + message.payloadOffset - kChunkHeaderSize, header);
}

nkChunkInPlace nkChunkInPlace::toReceive(nkPipeMessage& message) {
  if (!message.cursor) return {};
  const std::uint64_t received = message.receivedBytes();
  // A string may be sized only in part so far, so its present length counts, not the announced
  // total. When that room runs out, readChunk takes the chunk and grows the string.
  const std::uint64_t room = (message.receiveBuffer ? message.size : message.value->size()) - received;
  if (received < kChunkHeaderSize || room < kChunkContentCapacity) return {};
  return nkChunkInPlace(message, message.cursor - kChunkHeaderSize, nullptr);
}

bool nkChunkInPlace::written() {
  // The chunk held payload only, so both counters move alike. The covered bytes come back when the
  // destructor runs putBack.
  message->payloadOffset += kChunkContentCapacity;
  message->encodedBytes += kChunkContentCapacity;
  if (message->payloadOffset != message->size) return false;
  message->encodedBytes = 0;
  message->payloadOffset = 0;
  return true;
}

bool nkChunkInPlace::taken() {
  const std::uint32_t flags = loadLittleEndian<std::uint32_t>(at);
  const std::uint32_t payloadLength = loadLittleEndian<std::uint32_t>(at + kFlagsFieldSize);
  if ((flags & (ChunkFirst | ChunkPayload)) != ChunkPayload || payloadLength != kChunkContentCapacity) {
    // Anything else (a new message, a short or malformed chunk) the reader takes from a
    // copy, since it may resize the destination under this place.
    std::uint8_t chunkCopy[kQueueMessageSize];
    std::memcpy(chunkCopy, at, sizeof chunkCopy);
    // Restores payload received earlier and clears at, so the destructor will not write into
    // storage that readChunk may have moved.
    putBack();
    return message->readChunk(chunkCopy);
  }
  putBack();
  message->cursor += kChunkContentCapacity;
  if (!(flags & ChunkLast)) return false;
  const bool whole = message->receivedBytes() == message->size;
  message->cursor = nullptr;
  return whole;
}

void nkChunkInPlace::putBack() {
  if (!at) return;
  std::memcpy(at, kept, sizeof kept);
  at = nullptr;
}
