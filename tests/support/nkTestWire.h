#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "nkPipeMessage.h"

// What tests and the ends they drive put on the wire by hand, and how both sides
// tell a value: a known byte pattern and a hash of it.
namespace nkTestWire {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the chunks below are laid out in host order");

// Byte i is (i * 31 + 7) mod 251, so a shifted or repeated chunk shows.
inline std::string pattern(std::uint64_t size) {
  std::string value(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) value[i] = static_cast<char>((i * 31 + 7) % 251);
  return value;
}

// FNV-1a over 64 bits, as 16 hexadecimal digits.
inline std::string hashText(const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

inline std::string hashText(const std::string& bytes) {
  return hashText(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// A first chunk that announces `size` payload bytes under `key` and carries none of
// them, so that the reader waits for chunks that never come. The key must fit.
inline std::array<std::uint8_t, kQueueMessageSize> announcement(const std::string& key, std::uint64_t size) {
  std::array<std::uint8_t, kQueueMessageSize> chunk{};
  const std::uint32_t flags = ChunkFirst | ChunkPayload;
  const std::uint64_t keyLength = key.size();
  const std::uint32_t payloadLength = 0;
  std::size_t at = 0;
  std::memcpy(chunk.data() + at, &flags, sizeof flags);
  at += sizeof flags;
  std::memcpy(chunk.data() + at, &keyLength, sizeof keyLength);
  at += sizeof keyLength;
  std::memcpy(chunk.data() + at, key.data(), key.size());
  at += key.size();
  std::memcpy(chunk.data() + at, &size, sizeof size);
  at += sizeof size;
  std::memcpy(chunk.data() + at, &payloadLength, sizeof payloadLength);
  return chunk;
}

// The one chunk of a message with an empty value.
inline std::array<std::uint8_t, kQueueMessageSize> wholeMessage(const std::string& key) {
  nkPipeMessage message(key, "");
  std::array<std::uint8_t, kQueueMessageSize> chunk{};
  message.writeChunk(chunk.data());
  return chunk;
}

}  // namespace nkTestWire
