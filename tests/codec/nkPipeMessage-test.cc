/*
 * Checks the codec that splits a key and a payload over fixed-size queue messages and joins them
 * again. Sender and Receiver each pair a cursor with the storage it works on, and encodeAll and
 * completesOnLastChunk drive whole messages through those cursors. Chunks are parsed and built
 * here field by field, so an error shared by writer and reader still shows. The tests go from the
 * wire layout through round trips and malformed chunks to unsendable records and in-place moves.
 * Cursors keep their position between calls, so the chunks of a message must be written and read
 * in sequence.
 */
#include "nkPipeMessage.h"
#include "nkPipeProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using QueueMessage = std::array<std::uint8_t, kQueueMessageSize>;

// A message that fits one chunk carries all three flags; otherwise the first and last flags sit on
// different chunks. ChunkPayload is set even when no payload byte is carried, as the EmptyValue
// case of the layout table expects.
constexpr std::uint32_t kWholeMessage = ChunkFirst | ChunkPayload | ChunkLast;  // 7
constexpr std::uint32_t kFirstOfMany = ChunkFirst | ChunkPayload;               // 3
constexpr std::uint32_t kMiddle = ChunkPayload;                                 // 2
constexpr std::uint32_t kLastOfMany = ChunkPayload | ChunkLast;                 // 6

// Byte-wise so that the checks do not share the codec's own field access.
std::uint64_t readLittleEndian(const std::uint8_t* at, int width) {
  std::uint64_t value = 0;
  // Starts at the highest byte, so each lower one shifts the others up: 00 10 00 00 gives 0, 0,
  // 0x10 and then 0x1000. A width above 8 would push the upper bytes out of the result.
  for (int i = width - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

void writeLittleEndian(std::uint8_t* at, std::uint64_t value, int width) {
  // Writes the low bytes first and drops whatever lies above the width: 4096 in 4 bytes becomes 00
  // 10 00 00.
  for (int i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  // 131 is odd, so the sequence runs through all 256 byte values before it repeats. The 4088
  // payload bytes of a full later chunk are no multiple of 256, so a chunk stored in its
  // neighbour's place shows as a difference.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + seed);
  return bytes;
}

// Copies by range and not up to a terminator, so zero bytes inside the payload are kept.
std::string asString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Content is the key, the payload and the two 8-byte fields that occur once per message. Flags and
// payload length are left out because each chunk has its own. A 5-byte key with 10240 payload
// bytes makes 10261 bytes of content, which at 4088 per chunk needs 3 chunks.
std::size_t chunkCountFor(std::size_t keyLength, std::uint64_t payloadSize) {
  const std::uint64_t content = keyLength + payloadSize + kMessageFieldsSize;
  // Adding the capacity less one before dividing rounds up, so content that fills its chunks
  // exactly needs no extra one: 4088 gives 1 and 4089 gives 2.
  return static_cast<std::size_t>((content + kChunkContentCapacity - 1) / kChunkContentCapacity);
}

// What a written chunk says of itself. writeChunk leaves the bytes after the chunk as
// they were, so the chunk's length follows from its fields alone.
struct ChunkFields {
  // Fields that the flags do not announce keep their zero defaults. A later chunk therefore parses
  // to an empty key and a total of 0, which say nothing about its message.
  std::uint32_t flags = 0;
  std::uint64_t keyLength = 0;
  std::string key;
  std::uint64_t totalSize = 0;
  std::uint32_t payloadLength = 0;
  // Counted from the start of the queue message: 8 in a later chunk, 24 plus the key length in a
  // first one.
  std::size_t payloadOffset = 0;
  std::size_t length = 0;
};

// Walks the fields in wire order, with position as the end of what has been parsed so far. For
// "hasScene" with "true" it goes from 4 to 28 after the total size, to 32 after the payload length
// and to 36 at the end of the chunk.
ChunkFields parseChunk(const QueueMessage& message) {
  ChunkFields chunk;
  const std::uint8_t* bytes = message.data();
  chunk.flags = static_cast<std::uint32_t>(readLittleEndian(bytes, 4));
  std::size_t position = 4;
  if (chunk.flags & ChunkFirst) {
    chunk.keyLength = readLittleEndian(bytes + 4, 8);
    // Must come before the key is copied, because a larger length would send the reads below past
    // the end of the array. The early return leaves length at 0.
    if (chunk.keyLength > kMaxKeyLength) {
      ADD_FAILURE() << "written key length " << chunk.keyLength << " does not fit a chunk";
      return chunk;
    }
    chunk.key.assign(bytes + 12, bytes + 12 + chunk.keyLength);
    chunk.totalSize = readLittleEndian(bytes + 12 + chunk.keyLength, 8);
    // The 20 fixed bytes are flags (4), key length (8) and total size (8).
    position = 20 + chunk.keyLength;
  }
  if (chunk.flags & ChunkPayload) {
    // Stays inside the array even behind the longest key, where the field ends exactly at 20 +
    // 4072 + 4 = 4096.
    chunk.payloadLength = static_cast<std::uint32_t>(readLittleEndian(bytes + position, 4));
    position += 4;
    chunk.payloadOffset = position;
    position += chunk.payloadLength;
  }
  chunk.length = position;
  EXPECT_LE(chunk.length, kQueueMessageSize) << "chunk runs past its queue message";
  return chunk;
}

// With ValueString the record holds a string of its own; with RawData it points at bytes that the
// test has to keep alive.
enum class Source { ValueString, RawData };
// ValueString receives into a string that the reader sizes itself. ReceiveBuffer writes into
// memory of a size fixed beforehand and takes only messages with exactly that total.
enum class Form { ValueString, ReceiveBuffer };

// A cursor to send and the payload bytes it reads from, in either payload source.
struct Sender {
  // Stands before record so that it is built first and destroyed last: in the RawData form the
  // record points into this vector.
  Bytes payload;
  nkPipeMessage record;

  // The record is built from the member and not from the parameter, which has been moved from by
  // then.
  Sender(const std::string& key, Bytes bytes, Source source)
      : payload(std::move(bytes)),
        record(source == Source::ValueString ? nkPipeMessage(key, asString(payload))
                                             : nkPipeMessage::fromBytes(key, payload.data(), payload.size())) {}
  // A copied record could still point at the payload of the sender it was copied from.
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
};

// A receiving cursor over strings of its own, in either receive form. In the
// receiveBuffer form the buffer has guard bytes behind the expected size, so a write
// past the destination shows in every build, not only under AddressSanitizer.
struct Receiver {
  static constexpr std::size_t kGuardSize = 64;
  // Differs from the payload byte 0x5A and the filler byte 0xEE of the hand-built chunks, so an
  // overrun by either of them changes the guard.
  static constexpr std::uint8_t kGuardByte = 0xC3;

  // Starting with text lets a test tell a destination that was replaced from one that was never
  // touched.
  std::string key = "stale key";
  std::string value = "stale value";
  Bytes buffer;
  // Must stay the last member: its initialiser hands out key, value and the address of the buffer,
  // which have to exist by then.
  nkPipeMessage record;

  // The record is given expectedSize alone and knows nothing of the guard behind it. In the
  // ValueString form the size is ignored and the buffer stays empty.
  Receiver(Form form, std::uint64_t expectedSize)
      : buffer(form == Form::ReceiveBuffer ? Bytes(expectedSize + kGuardSize, kGuardByte) : Bytes()),
        record(form == Form::ReceiveBuffer ? nkPipeMessage::intoBuffer(key, buffer.data(), expectedSize)
                                           : nkPipeMessage::intoStrings(key, value)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  Bytes payload() const {
    if (!record.receiveBuffer) return Bytes(value.begin(), value.end());
    // Returns the full expected size whether or not all of it has arrived, so after a partial
    // receive the tail is still guard bytes.
    return Bytes(buffer.begin(), buffer.end() - kGuardSize);
  }
  bool guardIntact() const {
    // An empty buffer gives an empty range, for which all_of is true, so tests can call this in
    // both forms. Stepping back by the guard size from the end of an empty vector would be
    // undefined.
    return std::all_of(buffer.end() - (buffer.empty() ? 0 : kGuardSize), buffer.end(),
                       [](std::uint8_t b) { return b == kGuardByte; });
  }
};

// Encodes a whole message through one buffer, as the sending loop does, keeping every chunk.
std::vector<QueueMessage> encodeAll(nkPipeMessage& record, std::size_t chunkLimit) {
  std::vector<QueueMessage> chunks;
  // Zeroed so that two sends leave the same bytes behind a short chunk; the resend test compares
  // whole queue messages and relies on it.
  QueueMessage buffer{};
  for (;;) {
    const bool complete = record.writeChunk(buffer.data());
    // Has to be copied on each turn, since the next writeChunk overwrites the buffer. The
    // completing chunk is stored before the loop ends.
    chunks.push_back(buffer);
    if (complete) break;
    // Stops a writer that never completes before it fills the memory. Completion is tested first,
    // so a message of chunkLimit + 1 chunks still passes.
    if (chunks.size() > chunkLimit) {
      ADD_FAILURE() << "writeChunk did not complete the message within " << chunkLimit << " chunks";
      break;
    }
  }
  return chunks;
}

// Feeds chunks in order; true when exactly the last one completes the message.
::testing::AssertionResult completesOnLastChunk(nkPipeMessage& record, const std::vector<QueueMessage>& chunks) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const bool complete = record.readChunk(chunks[i].data());
    // Fails on an early completion as well as on a missing one: three chunks must return false,
    // false, true. An empty list succeeds without any read.
    if (complete != (i + 1 == chunks.size()))
      return ::testing::AssertionFailure() << "readChunk returned " << complete << " on chunk " << i << " of "
                                           << chunks.size();
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------
// Layout on the wire.

TEST(nkPipeMessageLayout, KeyAndShortValueMakeOneByteExactChunk) {
  // Spelled out without the codec's constants, so a changed field order or width fails here. The
  // parts add up to 4 + 8 + 8 + 8 + 4 + 4 = 36 bytes.
  const Bytes expected = {
      0x07, 0x00, 0x00, 0x00,                                  // flags: first, payload, last
      0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,          // key length
      0x68, 0x61, 0x73, 0x53, 0x63, 0x65, 0x6E, 0x65,          // "hasScene"
      0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,          // total size
      0x04, 0x00, 0x00, 0x00,                                  // payload length
      0x74, 0x72, 0x75, 0x65,                                  // "true"
  };
  // A non-zero fill, because a writer that cleared the rest of the queue message would go
  // unnoticed against zeros.
  constexpr std::uint8_t kUntouched = 0xA5;
  nkPipeMessage record(kHasSceneKey, kTrueValue);
  QueueMessage buffer;
  buffer.fill(kUntouched);

  EXPECT_TRUE(record.writeChunk(buffer.data()));

  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + expected.size()), expected);
  EXPECT_TRUE(std::all_of(buffer.begin() + expected.size(), buffer.end(), [](std::uint8_t b) { return b == kUntouched; }))
      << "bytes after the 36-byte chunk were written";
}

struct ExpectedChunk {
  std::size_t length;
  std::uint32_t flags;
  std::uint32_t payloadLength;
};

// GoogleTest finds this by argument-dependent lookup, so a mismatch between chunk lists is printed
// as numbers and not as raw bytes.
void PrintTo(const ExpectedChunk& c, std::ostream* os) {
  *os << "{length " << c.length << ", flags " << c.flags << ", payload " << c.payloadLength << "}";
}
bool operator==(const ExpectedChunk& a, const ExpectedChunk& b) {
  return a.length == b.length && a.flags == b.flags && a.payloadLength == b.payloadLength;
}

struct LayoutCase {
  const char* name;
  std::string key;
  std::size_t payloadSize;
  Source source;
  std::size_t chunkCount;
  // Checked in each case, so a message too long to list still has its end tested.
  std::size_t lastChunkLength;
  std::vector<ExpectedChunk> chunks;  // every chunk, where there are few enough to list
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class nkPipeMessageLayoutTable : public ::testing::TestWithParam<LayoutCase> {};

// Looks at one encoded message from both ends: first the parsed fields and the joined payload,
// then what a receiver that was not told the size makes of the same chunks.
TEST_P(nkPipeMessageLayoutTable, ChunksHaveTheDocumentedSizesAndFlags) {
  const LayoutCase& c = GetParam();
  Sender sender(c.key, pattern(c.payloadSize, 7), c.source);
  // The limit lies above the expected count, so a single surplus chunk is reported by the size
  // check below.
  const std::vector<QueueMessage> chunks = encodeAll(sender.record, c.chunkCount + 1);
  ASSERT_EQ(chunks.size(), c.chunkCount);

  std::vector<ExpectedChunk> written;
  Bytes carried;
  for (const QueueMessage& message : chunks) {
    const ChunkFields fields = parseChunk(message);
    written.push_back({fields.length, fields.flags, fields.payloadLength});
    // Joining the payload parts in order catches bytes that are misplaced although all the lengths
    // are right.
    carried.insert(carried.end(), message.begin() + fields.payloadOffset,
                   message.begin() + fields.payloadOffset + fields.payloadLength);
  }
  // An empty list means that the chunks are not listed, as for the frame of 301 chunks; the checks
  // derived from position still apply.
  if (!c.chunks.empty()) {
    EXPECT_EQ(written, c.chunks);
  }
  EXPECT_EQ(written.back().length, c.lastChunkLength);
  for (std::size_t i = 0; i < written.size(); ++i) {
    const bool last = i + 1 == written.size();
    // Chosen by position alone: a single chunk must have 7, and three chunks must have 3, 2 and 6.
    const std::uint32_t flags = written.size() == 1 ? kWholeMessage : i == 0 ? kFirstOfMany : last ? kLastOfMany : kMiddle;
    EXPECT_EQ(written[i].flags, flags) << "chunk " << i;
    // Applies even when the key leaves no room for payload: the longest key with one payload byte
    // makes a first chunk of 4096 bytes whose payload length is 0.
    if (!last) {
      EXPECT_EQ(written[i].length, kQueueMessageSize) << "chunk " << i;
    }
  }

  const ChunkFields first = parseChunk(chunks.front());
  EXPECT_EQ(first.keyLength, c.key.size());
  // Compared with == inside EXPECT_TRUE, as EXPECT_EQ would print both keys on a failure, and they
  // can be thousands of bytes long.
  EXPECT_TRUE(first.key == c.key);
  EXPECT_EQ(first.totalSize, c.payloadSize);
  EXPECT_TRUE(carried == sender.payload) << "payload bytes on the wire differ from the source";

  Receiver receiver(Form::ValueString, 0);
  EXPECT_TRUE(completesOnLastChunk(receiver.record, chunks));
  EXPECT_TRUE(receiver.key == c.key);
  EXPECT_EQ(receiver.record.size, c.payloadSize);
  EXPECT_TRUE(receiver.payload() == sender.payload) << "received value differs (" << receiver.value.size() << " bytes)";
}

// A key of n bytes leaves 4072 - n payload bytes in the first chunk, and later chunks hold 4088.
// The image with its 5-byte key splits into 4067, 4088 and a remainder of 2085, which with 8
// header bytes ends at 2093. Behind a 6-byte key, 4066 and 8154 are the sizes that fill one and
// two chunks exactly, so one byte more needs another chunk.
INSTANTIATE_TEST_SUITE_P(
    Examples, nkPipeMessageLayoutTable,
    ::testing::Values(
        LayoutCase{"HasSceneTrue", kHasSceneKey, 4, Source::ValueString, 1, 36, {{36, 7, 4}}},
        LayoutCase{"ImageOf10240Bytes", kImageKey, 10240, Source::RawData, 3, 2093,
                   {{4096, 3, 4067}, {4096, 2, 4088}, {2093, 6, 2085}}},
        LayoutCase{"EmptyValue", "x", 0, Source::ValueString, 1, 25, {{25, 7, 0}}},
        LayoutCase{"ContentFillsOneChunkExactly", kPythonKey, 4066, Source::ValueString, 1, 4096, {{4096, 7, 4066}}},
        LayoutCase{"ContentOneByteOverOneChunk", kPythonKey, 4067, Source::ValueString, 2, 9,
                   {{4096, 3, 4066}, {9, 6, 1}}},
        LayoutCase{"ContentFillsTwoChunksExactly", kPythonKey, 8154, Source::ValueString, 2, 4096,
                   {{4096, 3, 4066}, {4096, 6, 4088}}},
        LayoutCase{"LongestKeyWithEmptyPayload", std::string(kMaxKeyLength, 'k'), 0, Source::ValueString, 1, 4096,
                   {{4096, 7, 0}}},
        LayoutCase{"LongestKeyPushesPayloadIntoSecondChunk", std::string(kMaxKeyLength, 'k'), 1, Source::RawData, 2,
                   9, {{4096, 3, 0}, {9, 6, 1}}},
        LayoutCase{"Frame640x480", kImageKey, 640 * 480 * kBytesPerPixel, Source::RawData, 301, 2429, {}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// Completing a send has to rewind the cursor; otherwise the second pass would start behind the end
// of the message.
TEST(nkPipeMessageLayout, SendingARecordAgainYieldsIdenticalChunks) {
  for (const Source source : {Source::ValueString, Source::RawData}) {
    for (const std::size_t size : {std::size_t{4}, std::size_t{10240}}) {
      SCOPED_TRACE(testing::Message() << "payload " << size << (source == Source::RawData ? " raw" : " text"));
      Sender sender(kImageKey, pattern(size, 3), source);
      const std::vector<QueueMessage> once = encodeAll(sender.record, 8);
      const std::vector<QueueMessage> again = encodeAll(sender.record, 8);
      // The 5 is the length of kImageKey: 4 payload bytes need one chunk, 10240 need three.
      EXPECT_EQ(once.size(), chunkCountFor(5, size));
      EXPECT_TRUE(once == again) << "the second send differs from the first";
      // Both counters are zero right after the send, which shows that completion resets them and
      // not the start of the next send.
      EXPECT_EQ(sender.record.encodedBytes, 0u);
      EXPECT_EQ(sender.record.payloadOffset, 0u);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Receiving.

class nkPipeMessageReceive : public ::testing::TestWithParam<Form> {};

// A chunk with ChunkFirst starts anew whatever was in progress; no call is needed to abandon the
// old message.
TEST_P(nkPipeMessageReceive, FirstChunkOfAnotherMessageReplacesTheOneInProgress) {
  // Same size for both, so that the receiveBuffer form takes either.
  Sender dropped(kImageKey, pattern(10240, 1), Source::RawData);
  // Another key and another seed, so that leftovers of the dropped message cannot pass for the new
  // one.
  Sender replacing(kPythonKey, pattern(10240, 2), Source::ValueString);
  const std::vector<QueueMessage> droppedChunks = encodeAll(dropped.record, 4);
  const std::vector<QueueMessage> replacingChunks = encodeAll(replacing.record, 4);
  Receiver receiver(GetParam(), 10240);

  EXPECT_FALSE(receiver.record.readChunk(droppedChunks.front().data()));
  // A cursor that is not null marks a message in progress; it is null again once the message
  // completes or is dropped.
  EXPECT_NE(receiver.record.cursor, nullptr);
  EXPECT_TRUE(completesOnLastChunk(receiver.record, replacingChunks));

  EXPECT_EQ(receiver.key, kPythonKey);
  EXPECT_TRUE(receiver.payload() == replacing.payload);
  EXPECT_EQ(receiver.record.cursor, nullptr);
  EXPECT_TRUE(receiver.guardIntact());
}

// Goes from 20000 announced bytes down to 5000, which only the ValueString form accepts. Bytes
// left over from the larger message would fail the payload comparison.
TEST(nkPipeMessageReceiveValue, ReplacingMessageOfOtherSizeResizesTheValue) {
  Sender dropped(kImageKey, pattern(20000, 1), Source::RawData);
  Sender replacing(kPythonKey, pattern(5000, 2), Source::ValueString);
  Receiver receiver(Form::ValueString, 0);

  // The temporary vector lives until the end of the full expression, so the pointer into its first
  // chunk stays valid during readChunk.
  EXPECT_FALSE(receiver.record.readChunk(encodeAll(dropped.record, 6).front().data()));
  EXPECT_TRUE(completesOnLastChunk(receiver.record, encodeAll(replacing.record, 3)));

  EXPECT_EQ(receiver.key, kPythonKey);
  EXPECT_EQ(receiver.record.size, 5000u);
  EXPECT_TRUE(receiver.payload() == replacing.payload);
}

INSTANTIATE_TEST_SUITE_P(BothForms, nkPipeMessageReceive, ::testing::Values(Form::ValueString, Form::ReceiveBuffer),
                         [](const ::testing::TestParamInfo<Form>& info) {
                           return info.param == Form::ValueString ? "ValueString" : "ReceiveBuffer";
                         });

// ---------------------------------------------------------------------------------------
// Round trips: what goes in comes back, byte for byte.

class nkPipeMessageRoundTrip : public ::testing::TestWithParam<std::tuple<Source, Form>> {
 protected:
  // Writes and reads chunk by chunk through one buffer, as the two ends of a pipe do.
  void expectRoundTrip(const std::string& key, Bytes payload) {
    const auto [source, form] = GetParam();
    // Computed before the payload is moved into the sender, after which its size can no longer be
    // relied on.
    const std::size_t expectedChunks = chunkCountFor(key.size(), payload.size());
    Sender sender(key, std::move(payload), source);
    Receiver receiver(form, sender.payload.size());
    QueueMessage buffer{};
    std::size_t chunks = 0;
    for (bool complete = false; !complete;) {
      complete = sender.record.writeChunk(buffer.data());
      ++chunks;
      // Read before the next write reuses the buffer, so the reader has to take all it needs from
      // a chunk during this call.
      const bool received = receiver.record.readChunk(buffer.data());
      // A failed ASSERT leaves only this helper, which is why the calling loops test HasFailure()
      // after each round trip.
      ASSERT_EQ(received, complete) << "chunk " << chunks - 1;
      // Also ends the loop when writeChunk never reports completion.
      ASSERT_LE(chunks, expectedChunks);
    }
    EXPECT_EQ(chunks, expectedChunks);
    EXPECT_TRUE(receiver.key == key) << "key of " << key.size() << " bytes came back as " << receiver.key.size();
    EXPECT_EQ(receiver.record.size, sender.payload.size());
    EXPECT_TRUE(receiver.payload() == sender.payload) << "payload of " << sender.payload.size() << " bytes differs";
    EXPECT_EQ(receiver.record.cursor, nullptr);
    EXPECT_TRUE(receiver.guardIntact());
  }
};

Bytes randomBytes(std::mt19937_64& rng, std::size_t size) {
  Bytes bytes(size);
  // Keeps the low byte of each draw. Keys made this way can contain zeros, so they come back whole
  // only if their length is taken from its field.
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

TEST_P(nkPipeMessageRoundTrip, PayloadsAroundChunkBoundariesComeBack) {
  // The fixed seed makes each run produce the same data, and the trace prints it beside the
  // failing sizes.
  constexpr std::uint64_t kSeed = 0x6e6b70697065u;
  std::mt19937_64 rng(kSeed);
  for (const std::size_t keyLength : {std::size_t{0}, std::size_t{1}, std::size_t{11}, kMaxKeyLength - 1, kMaxKeyLength}) {
    // Payload room in the first chunk: 4061 bytes beside an 11-byte key, none beside the longest
    // one.
    const std::size_t firstRoom = kMaxKeyLength - keyLength;
    std::vector<std::size_t> sizes = {0, 1, 2};
    for (std::size_t fullLaterChunks = 0; fullLaterChunks <= 2; ++fullLaterChunks) {
      // The payload size that ends exactly at the end of a chunk. For an 11-byte key these are
      // 4061, 8149 and 12237.
      const std::size_t boundary = firstRoom + fullLaterChunks * kChunkContentCapacity;
      for (const std::size_t near : {boundary - 1, boundary, boundary + 1})
        if (near <= boundary + 1) sizes.push_back(near);  // boundary - 1 wraps when the first chunk has no room
    }
    const std::string key = asString(randomBytes(rng, keyLength));
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << "seed " << kSeed << ", key length " << keyLength << ", payload " << size);
      expectRoundTrip(key, randomBytes(rng, size));
      if (HasFailure()) return;
    }
  }
}

TEST_P(nkPipeMessageRoundTrip, RandomKeysAndPayloadsComeBack) {
  constexpr std::uint64_t kSeed = 20240611;
  std::mt19937_64 rng(kSeed);
  std::uniform_int_distribution<std::size_t> keyLength(0, kMaxKeyLength);
  std::uniform_int_distribution<std::size_t> anySize(0, 40000);
  std::uniform_int_distribution<int> nearBoundary(-2, 2);
  std::uniform_int_distribution<std::size_t> laterChunks(0, 4);
  for (int round = 0; round < 400; ++round) {
    std::size_t k = keyLength(rng);
    // Forces the empty key and, in the round after it, the longest one; a uniform draw over 4073
    // lengths would seldom hit either.
    if (round % 10 == 0) k = 0;
    if (round % 10 == 1) k = kMaxKeyLength;
    std::size_t size = anySize(rng);
    if (round % 3 == 0) {
      // Signed, because the offset can take it below zero: with the longest key and no later chunk
      // the boundary is 0, and an offset of -2 is then clamped to an empty payload.
      const long long boundary = static_cast<long long>(kMaxKeyLength - k + laterChunks(rng) * kChunkContentCapacity);
      size = static_cast<std::size_t>(std::max(0LL, boundary + nearBoundary(rng)));
    }
    // Comes last and so overrides a size near a boundary too: round 21 is divisible by both 3 and
    // 7 and ends with 0 to 7 bytes.
    if (round % 7 == 0) size %= 8;
    SCOPED_TRACE(testing::Message() << "seed " << kSeed << ", round " << round << ", key length " << k << ", payload "
                                    << size);
    expectRoundTrip(asString(randomBytes(rng, k)), randomBytes(rng, size));
    if (HasFailure()) return;
  }
}

TEST_P(nkPipeMessageRoundTrip, MultiMegabytePayloadsComeBack) {
  constexpr std::uint64_t kSeed = 77;
  std::mt19937_64 rng(kSeed);
  // The first size is 8294400 bytes and needs 2029 chunks. The last is drawn between 1 and 6 MiB,
  // both ends included.
  const std::size_t sizes[] = {1920 * 1080 * 4, 3 * 1024 * 1024 + 17,
                               std::uniform_int_distribution<std::size_t>(1 << 20, 6 << 20)(rng)};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(testing::Message() << "seed " << kSeed << ", payload " << size);
    expectRoundTrip(kImageKey, randomBytes(rng, size));
    if (HasFailure()) return;
  }
}

// Combine pairs each source with each receive form, so sender and receiver are also tested where
// their kinds of storage differ.
INSTANTIATE_TEST_SUITE_P(
    SourcesAndForms, nkPipeMessageRoundTrip,
    ::testing::Combine(::testing::Values(Source::ValueString, Source::RawData),
                       ::testing::Values(Form::ValueString, Form::ReceiveBuffer)),
    [](const ::testing::TestParamInfo<std::tuple<Source, Form>>& info) {
      return std::string(std::get<0>(info.param) == Source::ValueString ? "FromValue" : "FromData") +
             (std::get<1>(info.param) == Form::ValueString ? "IntoValue" : "IntoReceiveBuffer");
    });

// ---------------------------------------------------------------------------------------
// Chunks outside the format. A peer is another process: nothing it sends may make the
// reader read or write out of bounds, throw, or leave the cursor stuck.

constexpr std::uint8_t kPayloadByte = 0x5A;
// Differs from kPayloadByte, so bytes read from behind a chunk's payload can be told from the
// payload itself.
constexpr std::uint8_t kFillerByte = 0xEE;

// A first chunk with the given fields; payload bytes are written as far as the queue
// message reaches, whatever the payload-length field claims.
QueueMessage firstChunk(std::uint32_t flags, const std::string& key, std::uint64_t totalSize,
                        std::uint32_t payloadLength) {
  QueueMessage message;
  message.fill(kFillerByte);
  writeLittleEndian(message.data(), flags, 4);
  // Writes the true length of the key; withKeyLengthField replaces it afterwards where a case
  // needs a false one.
  writeLittleEndian(message.data() + 4, key.size(), 8);
  std::copy(key.begin(), key.end(), message.begin() + 12);
  writeLittleEndian(message.data() + 12 + key.size(), totalSize, 8);
  const std::size_t lengthOffset = 20 + key.size();
  writeLittleEndian(message.data() + lengthOffset, payloadLength, 4);
  // Needs a key of at most kMaxKeyLength. With 4072 bytes this is 0; with more the unsigned
  // subtraction would wrap. A one-byte key leaves 4071.
  const std::size_t room = kQueueMessageSize - lengthOffset - 4;
  std::fill_n(message.begin() + lengthOffset + 4, std::min<std::size_t>(payloadLength, room), kPayloadByte);
  return message;
}

// Only flags and payload length stand ahead of the payload here, so it starts at 8 and at most
// 4088 bytes fit. A claim of 4089 is the smallest that runs past the queue message.
QueueMessage laterChunk(std::uint32_t flags, std::uint32_t payloadLength) {
  QueueMessage message;
  message.fill(kFillerByte);
  writeLittleEndian(message.data(), flags, 4);
  writeLittleEndian(message.data() + 4, payloadLength, 4);
  std::fill_n(message.begin() + 8, std::min<std::size_t>(payloadLength, kQueueMessageSize - 8), kPayloadByte);
  return message;
}

// Works on a copy and leaves key, total size and payload where they were, so the length field no
// longer agrees with what follows it.
QueueMessage withKeyLengthField(QueueMessage message, std::uint64_t keyLength) {
  writeLittleEndian(message.data() + 4, keyLength, 8);
  return message;
}

// Zero bytes behind a key-length field: a reader that took a key length over the limit
// would find a plausible empty message there, or run off the queue message.
QueueMessage zeroedFirstChunk(std::uint32_t flags, std::uint64_t keyLength) {
  QueueMessage message{};
  writeLittleEndian(message.data(), flags, 4);
  writeLittleEndian(message.data() + 4, keyLength, 8);
  return message;
}

struct MalformedCase {
  const char* name;
  Form form;
  std::uint64_t expectedSize;  // receiveBuffer form: set in advance
  // Read in order by one receiver, and none of them may complete. Chunks after the bad one check
  // that a refused message is not carried on.
  std::vector<QueueMessage> chunks;
  bool destinationUntouched;  // no byte of the sequence may reach the value or the buffer
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class nkPipeMessageMalformed : public ::testing::TestWithParam<MalformedCase> {};

// Refusing is half of the test: the same receiver must then take a well-formed message, so an
// error may not leave state behind that spoils the next one.
TEST_P(nkPipeMessageMalformed, MessageIsRefusedAndTheNextOneArrivesWhole) {
  const MalformedCase& c = GetParam();
  Receiver receiver(c.form, c.expectedSize);
  const std::string valueBefore = receiver.value;
  const Bytes bufferBefore = receiver.buffer;

  for (std::size_t i = 0; i < c.chunks.size(); ++i) {
    // Starts as true, so a throw, which skips the assignment, fails the expectation below as well.
    bool complete = true;
    EXPECT_NO_THROW(complete = receiver.record.readChunk(c.chunks[i].data())) << "chunk " << i;
    EXPECT_FALSE(complete) << "chunk " << i << " completed a malformed message";
  }
  // Tested only after the whole sequence, because between its chunks a message may rightly be in
  // progress.
  EXPECT_EQ(receiver.record.cursor, nullptr);
  EXPECT_TRUE(receiver.guardIntact()) << "bytes written past the receive buffer";
  // False does not demand a change; it skips the comparison for sequences in which payload may
  // have been stored before the refusal.
  if (c.destinationUntouched) {
    EXPECT_EQ(receiver.value, valueBefore);
    EXPECT_TRUE(receiver.buffer == bufferBefore) << "bytes written into the receive buffer";
  }

  // A receive buffer takes only its own size, so the follow-up message must have exactly
  // expectedSize bytes; the string form takes any size.
  Sender next("after", pattern(c.form == Form::ReceiveBuffer ? c.expectedSize : 5000, 9), Source::ValueString);
  EXPECT_TRUE(completesOnLastChunk(receiver.record, encodeAll(next.record, 4)));
  EXPECT_EQ(receiver.key, "after");
  EXPECT_TRUE(receiver.payload() == next.payload);
  EXPECT_TRUE(receiver.guardIntact());
}

// Behind this key the payload-length field ends at byte 4096, so a claim of even one payload byte
// runs past the queue message.
const std::string kLongestKey(kMaxKeyLength, 'k');
// A first chunk with a one-byte key has room for this much payload.
constexpr std::uint32_t kFirstRoom = kQueueMessageSize - 25;  // 4071

// Several sequences end with a chunk that would complete the message if the bad one were merely
// skipped: in KeyLengthOverTheLimitWhileReceiving, 4071 bytes received and 929 in the last chunk
// make the announced 5000. The reader therefore has to drop the message and not just ignore the
// chunk. In KeyLengthThatWrapsOffsets the length is all ones, so adding the 20 fixed bytes gives
// 19 in 64 bits, which a bounds check on the sum would accept.
INSTANTIATE_TEST_SUITE_P(
    Cases, nkPipeMessageMalformed,
    ::testing::Values(
        MalformedCase{"KeyLengthOneOverTheLimit", Form::ValueString, 0,
                      {withKeyLengthField(firstChunk(kWholeMessage, "k", 1, 1), kMaxKeyLength + 1)}, true},
        MalformedCase{"KeyLengthFarPastTheQueueMessage", Form::ValueString, 0,
                      {withKeyLengthField(firstChunk(kFirstOfMany, "k", 1, 1), std::uint64_t{1} << 32),
                       laterChunk(kLastOfMany, 0)},
                      true},
        MalformedCase{"KeyLengthOverTheLimitBeforeAnEmptyMessage", Form::ValueString, 0,
                      {zeroedFirstChunk(ChunkFirst | ChunkLast, kMaxKeyLength + 4),
                       zeroedFirstChunk(kWholeMessage, kMaxKeyLength + 1)},
                      true},
        MalformedCase{"KeyLengthOverTheLimitWhileReceiving", Form::ValueString, 0,
                      {firstChunk(kFirstOfMany, "k", 5000, kFirstRoom),
                       withKeyLengthField(firstChunk(kWholeMessage, "k", 1, 1), kMaxKeyLength + 1),
                       laterChunk(kLastOfMany, 5000 - kFirstRoom)},
                      false},
        MalformedCase{"KeyLengthThatWrapsOffsets", Form::ReceiveBuffer, 1,
                      {withKeyLengthField(firstChunk(kWholeMessage, "k", 1, 1), ~std::uint64_t{0})}, true},
        MalformedCase{"FirstChunkPayloadOneBytePastTheQueueMessage", Form::ValueString, 0,
                      {firstChunk(kFirstOfMany, "k", 10000, kFirstRoom + 1), laterChunk(kMiddle, 4088)}, false},
        MalformedCase{"FirstChunkPayloadLengthAtItsMaximum", Form::ReceiveBuffer, 10000,
                      {firstChunk(kFirstOfMany, "k", 10000, 0xFFFFFFFFu)}, false},
        MalformedCase{"LongestKeyWithPayloadInTheFirstChunk", Form::ValueString, 0,
                      {firstChunk(kWholeMessage, kLongestKey, 1, 1)}, false},
        MalformedCase{"LaterChunkPayloadPastTheQueueMessage", Form::ValueString, 0,
                      {firstChunk(kFirstOfMany, "k", 10000, kFirstRoom), laterChunk(kMiddle, 4089),
                       laterChunk(kLastOfMany, 10000 - kFirstRoom - 4089)},
                      false},
        MalformedCase{"PayloadPastTheTotalInTheFirstChunk", Form::ValueString, 0,
                      {firstChunk(kWholeMessage, "k", 3, 4)}, false},
        MalformedCase{"PayloadPastTheTotalInALaterChunk", Form::ValueString, 0,
                      {firstChunk(kFirstOfMany, "k", 5000, kFirstRoom), laterChunk(kLastOfMany, 4088)}, false},
        MalformedCase{"PayloadPastTheReceiveBufferInTheFirstChunk", Form::ReceiveBuffer, 3,
                      {firstChunk(kWholeMessage, "k", 3, 4)}, false},
        MalformedCase{"PayloadPastTheReceiveBufferInALaterChunk", Form::ReceiveBuffer, 5000,
                      {firstChunk(kFirstOfMany, "k", 5000, kFirstRoom), laterChunk(kMiddle, 4088),
                       laterChunk(kLastOfMany, 5000 - kFirstRoom)},
                      false},
        MalformedCase{"LastChunkShortOfTheTotal", Form::ValueString, 0, {firstChunk(kWholeMessage, "k", 10, 4)}, false},
        MalformedCase{"LastLaterChunkShortOfTheTotalAndARemainderAfterIt", Form::ValueString, 0,
                      {firstChunk(kFirstOfMany, "k", 5000, kFirstRoom), laterChunk(kLastOfMany, 100),
                       laterChunk(kLastOfMany, 5000 - kFirstRoom - 100)},
                      false},
        MalformedCase{"LastChunkShortOfTheReceiveBuffer", Form::ReceiveBuffer, 10,
                      {firstChunk(kWholeMessage, "k", 10, 4)}, false},
        MalformedCase{"LaterChunksWhileIdle", Form::ValueString, 0,
                      {laterChunk(kLastOfMany, 4), laterChunk(kMiddle, 4088), laterChunk(kLastOfMany, 0)}, true},
        MalformedCase{"LaterChunksWhileIdleIntoReceiveBuffer", Form::ReceiveBuffer, 4, {laterChunk(kLastOfMany, 4)},
                      true},
        MalformedCase{"TotalOtherThanTheReceiveBufferSize", Form::ReceiveBuffer, 5000,
                      {firstChunk(kFirstOfMany, "k", 4999, kFirstRoom), laterChunk(kLastOfMany, 4999 - kFirstRoom)},
                      true},
        MalformedCase{"TotalOtherThanTheReceiveBufferSizeWhileReceiving", Form::ReceiveBuffer, 5000,
                      {firstChunk(kFirstOfMany, "k", 5000, kFirstRoom), firstChunk(kFirstOfMany, "k", 4999, kFirstRoom),
                       laterChunk(kLastOfMany, 5000 - kFirstRoom)},
                      false},
        MalformedCase{"WholeMessageOfOtherSizeThanTheReceiveBuffer", Form::ReceiveBuffer, 4,
                      {firstChunk(kWholeMessage, "k", 5, 5), laterChunk(kLastOfMany, 4)}, true},
        MalformedCase{"TotalTooLargeForAString", Form::ValueString, 0,
                      {firstChunk(kWholeMessage, "k", std::uint64_t{1} << 62, 4), laterChunk(kLastOfMany, 4)}, true},
        MalformedCase{"TotalAtTheLargestValue", Form::ValueString, 0,
                      {firstChunk(kFirstOfMany, "k", ~std::uint64_t{0}, kFirstRoom)}, true}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// Uses a total that a comparison with the string's max_size() lets through, so the memory taken
// has to be limited by something other than the announced size.
TEST(nkPipeMessageMalformedTotal, AnnouncedTotalCommitsNoMemoryBeforeItsPayloadArrives) {
  Receiver receiver(Form::ValueString, 0);
  // Holdable by the string's limit, far beyond what the machine could hold.
  const std::uint64_t enormous = receiver.value.max_size();
  bool complete = true;
  EXPECT_NO_THROW(complete = receiver.record.readChunk(firstChunk(kFirstOfMany, "k", enormous, kFirstRoom).data()));
  EXPECT_FALSE(complete);
  // Whatever the total says, the value may be sized ahead by no more than this constant.
  EXPECT_LE(receiver.value.size(), kValueSizedAtOnce);

  // Whatever the huge announcement left behind, a new first chunk must start over and bring the
  // value to its own 5000 bytes.
  Sender next("after", pattern(5000, 9), Source::ValueString);
  EXPECT_TRUE(completesOnLastChunk(receiver.record, encodeAll(next.record, 4)));
  EXPECT_TRUE(receiver.payload() == next.payload);
}

TEST(nkPipeMessageMalformedTotal, ValueBeyondTheUpFrontLimitGrowsAsItsPayloadArrives) {
  Receiver receiver(Form::ValueString, 0);
  // More than two chunks' worth of payload lies beyond the up-front size, so the value has to grow
  // while chunks arrive.
  Sender large("big", pattern(kValueSizedAtOnce + 10000, 3), Source::RawData);
  // Dividing by 4000 and not by 4088 gives a limit whose slack grows with the constant; it has to
  // cover the additional 10000 bytes, about three chunks.
  EXPECT_TRUE(completesOnLastChunk(receiver.record, encodeAll(large.record, kValueSizedAtOnce / 4000)));
  EXPECT_EQ(receiver.value.size(), large.payload.size());
  EXPECT_TRUE(receiver.payload() == large.payload);
}

// ---------------------------------------------------------------------------------------
// Records the format cannot carry.

// A queue message with guard bytes behind it, so a write past its end shows.
struct GuardedQueueMessage {
  static constexpr std::uint8_t kUntouched = 0xA5;
  std::array<std::uint8_t, kQueueMessageSize + 64> bytes;
  GuardedQueueMessage() { bytes.fill(kUntouched); }
  // A record that cannot be sent is written as a flags word of zero, with no flag set. The other
  // 4156 bytes, guard included, must still hold 0xA5.
  bool onlyFlagsWordWritten() const {
    return readLittleEndian(bytes.data(), 4) == 0 &&
           std::all_of(bytes.begin() + 4, bytes.end(), [](std::uint8_t b) { return b == kUntouched; });
  }
};

// writeChunk reports completion although it sent nothing, because a sending loop ends on that
// result alone.
TEST(nkPipeMessageUnsendable, KeyOverTheLimitWritesOnlyAnEmptyChunk) {
  // One byte over the limit: with the 24 bytes of fields the first chunk would need 4097 bytes.
  nkPipeMessage record(std::string(kMaxKeyLength + 1, 'k'), kTrueValue);
  GuardedQueueMessage buffer;

  EXPECT_TRUE(record.writeChunk(buffer.bytes.data())) << "the send would never end";
  EXPECT_TRUE(buffer.onlyFlagsWordWritten());
  EXPECT_EQ(record.encodedBytes, 0u);

  Receiver receiver(Form::ValueString, 0);
  // A chunk without flags completes nothing and leaves the value as it was, so the receiving side
  // sees no message.
  EXPECT_FALSE(receiver.record.readChunk(buffer.bytes.data()));
  EXPECT_EQ(receiver.value, "stale value");
}

TEST(nkPipeMessageUnsendable, SizeWhoseContentLengthOverflowsWritesOnlyAnEmptyChunk) {
  // Holds a queue message's worth of bytes although far more is claimed below. If the size were
  // wrongly accepted, the first chunk would still read inside this vector and the test would fail
  // on its expectations.
  const Bytes source = pattern(kQueueMessageSize, 1);
  // Content adds the one-byte key and 16 bytes of fields in 64 bits. The largest size wraps to 16
  // and the second one to exactly 0, so both would look like short messages to a check made after
  // the addition.
  for (const std::uint64_t size : {~std::uint64_t{0}, ~std::uint64_t{0} - kMessageFieldsSize}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    nkPipeMessage record = nkPipeMessage::fromBytes("k", source.data(), size);
    GuardedQueueMessage buffer;

    EXPECT_TRUE(record.writeChunk(buffer.bytes.data())) << "the send would never end";
    EXPECT_TRUE(buffer.onlyFlagsWordWritten());
  }
}

// The bytes form borrows the payload but not the key: a caller's key text may change
// or go once the cursor is made.
TEST(nkPipeMessageBytesForm, KeyIsCopiedWhenTheCursorIsMade) {
  const Bytes payload = pattern(5000, 4);
  std::string key = "frame";
  nkPipeMessage sender = nkPipeMessage::fromBytes(key, payload.data(), payload.size());
  // Changes both text and length, so a record still referring to this string would send 100 '#'
  // characters or read storage that is gone.
  key.assign(100, '#');
  Receiver receiver(Form::ReceiveBuffer, payload.size());
  EXPECT_TRUE(completesOnLastChunk(receiver.record, encodeAll(sender, 4)));
  EXPECT_EQ(receiver.key, "frame");
  EXPECT_TRUE(receiver.payload() == payload);
}

// ---------------------------------------------------------------------------------------
// Chunks moved in place: the queue copies straight from the payload and into the
// destination, the chunks on the wire stay those of the buffer, and the payload lent
// for it is as it was between chunks.

struct InPlaceMove {
  std::vector<QueueMessage> onTheWire;
  std::size_t sentInPlace = 0;
  std::size_t receivedInPlace = 0;
  // The receiver's answer to the latest chunk; each turn of the loop overwrites it.
  bool completed = false;
};

// Moves a message as the channel does, the "queue" copying each 4096-byte chunk from
// where the sender has it to where the receiver wants it: in place where
// nkChunkInPlace allows on either side, else through a buffer.
InPlaceMove moveInPlace(nkPipeMessage& sender, nkPipeMessage& receiver, const Bytes& lent, std::size_t chunkLimit) {
  InPlaceMove move;
  QueueMessage sendBuffer{};
  QueueMessage receiveBuffer{};
  for (bool last = false; !last;) {
    // Plays the part of the queue's own copy, so the sender's memory can change again before the
    // receiver looks at the chunk. It needs no initial value because copy_n fills all of it.
    QueueMessage travelled;
    {
      // The block ends this object's life before the lent bytes are compared, so whatever it laid
      // over them must be undone by then.
      nkChunkInPlace out = nkChunkInPlace::toSend(sender);
      // Without a place the chunk is encoded into the buffer. The short circuit keeps writeChunk
      // from also advancing the record when the chunk goes out in place; written() then gives the
      // answer.
      last = !out.chunk() && sender.writeChunk(sendBuffer.data());
      std::copy_n(out.chunk() ? out.chunk() : sendBuffer.data(), kQueueMessageSize, travelled.begin());
      if (out.chunk()) {
        ++move.sentInPlace;
        last = out.written();
      }
    }
    // Runs after each chunk and not just at the end, so a header left in the payload between two
    // chunks is caught. An empty lent vector turns the check off, as for a value the record owns.
    if (!lent.empty() && !std::equal(lent.begin(), lent.end(), sender.data)) ADD_FAILURE() << "lent bytes changed";
    move.onTheWire.push_back(travelled);
    nkChunkInPlace into = nkChunkInPlace::toReceive(receiver);
    // A place begins 8 bytes before the spot where the payload belongs. The header falls on bytes
    // received earlier and the payload lands in position; taken() then puts those 8 bytes back.
    std::copy(travelled.begin(), travelled.end(), into.chunk() ? into.chunk() : receiveBuffer.data());
    // Counted before taken(), after which chunk() is null.
    move.receivedInPlace += into.chunk() ? 1 : 0;
    move.completed = into.chunk() ? into.taken() : receiver.readChunk(receiveBuffer.data());
    if (move.completed != last) ADD_FAILURE() << "chunk " << move.onTheWire.size() - 1 << " completed " << move.completed;
    // Runs after completion too, so a chunk above the limit fails even if it finishes the message,
    // unlike in encodeAll.
    if (move.onTheWire.size() > chunkLimit) {
      ADD_FAILURE() << "the message did not complete within " << chunkLimit << " chunks";
      break;
    }
  }
  return move;
}

// The bytes of each chunk, up to its own end (what follows carries no meaning).
std::vector<Bytes> chunkContents(const std::vector<QueueMessage>& chunks) {
  std::vector<Bytes> contents;
  // Cut at the parsed length, because the bytes behind a short chunk may differ between the
  // buffered and the in-place way of sending.
  for (const QueueMessage& chunk : chunks) contents.emplace_back(chunk.begin(), chunk.begin() + parseChunk(chunk).length);
  return contents;
}

class nkChunkInPlaceRoundTrip : public ::testing::TestWithParam<std::tuple<Source, Form>> {};

TEST_P(nkChunkInPlaceRoundTrip, ChunksAreTheBufferedOnesAndThePayloadComesBack) {
  const auto [source, form] = GetParam();
  std::mt19937_64 rng(1234);
  // Key lengths around the first chunk's room for the 8 bytes a header stands over.
  for (const std::size_t keyLength : {std::size_t{0}, std::size_t{5}, kMaxKeyLength - 9, kMaxKeyLength - 8,
                                      kMaxKeyLength - 7, kMaxKeyLength})
    for (const std::size_t laterChunks : {0, 1, 2, 5})
      for (const int near : {-1, 0, 1}) {
        // Signed because the longest key with no later chunk has its boundary at 0, and near = -1
        // then gives a size that is skipped below. A key of kMaxKeyLength - 8 leaves room for
        // exactly 8 payload bytes in the first chunk, just enough for the next header to stand
        // over.
        const long long size =
            static_cast<long long>(kMaxKeyLength - keyLength + laterChunks * kChunkContentCapacity) + near;
        if (size < 0) continue;
        SCOPED_TRACE(testing::Message() << "key length " << keyLength << ", payload " << size);
        const std::string key(keyLength, 'k');
        const Bytes payload = randomBytes(rng, static_cast<std::size_t>(size));
        // The buffered writer supplies the reference: moving in place must not change what another
        // process reads from the queue.
        Sender buffered(key, payload, Source::RawData);
        const std::vector<QueueMessage> expected = encodeAll(buffered.record, chunkCountFor(keyLength, payload.size()));

        // A second copy, since sending in place may write headers into the lent bytes; payload
        // stays untouched for the comparisons.
        Bytes lent = payload;
        nkPipeMessage sender = source == Source::ValueString ? nkPipeMessage(key, asString(payload))
                                                             : nkPipeMessage::fromLentBytes(key, lent.data(), lent.size());
        Receiver receiver(form, payload.size());
        const InPlaceMove move = moveInPlace(sender, receiver.record, source == Source::ValueString ? Bytes() : payload,
                                             expected.size());
        EXPECT_TRUE(move.completed);
        EXPECT_TRUE(chunkContents(move.onTheWire) == chunkContents(expected));
        EXPECT_TRUE(receiver.key == key);
        EXPECT_TRUE(receiver.payload() == payload);
        EXPECT_TRUE(receiver.guardIntact());
        EXPECT_TRUE(lent == payload);
        // Set only when the record owns its string. That string may have served for in-place
        // chunks too, so it is checked after the send.
        if (sender.value) {
          EXPECT_TRUE(*sender.value == asString(payload)) << "the owned value changed";
        }
        // An in-place send rewinds the cursor just as a buffered one does.
        EXPECT_EQ(sender.encodedBytes, 0u);
        if (HasFailure()) return;
      }
}

INSTANTIATE_TEST_SUITE_P(
    SourcesAndForms, nkChunkInPlaceRoundTrip,
    ::testing::Combine(::testing::Values(Source::ValueString, Source::RawData),
                       ::testing::Values(Form::ValueString, Form::ReceiveBuffer)),
    [](const ::testing::TestParamInfo<std::tuple<Source, Form>>& info) {
      return std::string(std::get<0>(info.param) == Source::ValueString ? "FromOwnedValue" : "FromLentData") +
             (std::get<1>(info.param) == Form::ValueString ? "IntoValue" : "IntoReceiveBuffer");
    });

// A frame moves all but its first and last chunk in place on both sides; borrowed
// read-only bytes never do.
TEST(nkChunkInPlace, FrameMovesEveryMiddleChunkInPlaceAndReadOnlyBytesNone) {
  const Bytes payload = pattern(1920 * 1080 * 4, 3);
  const std::size_t chunks = chunkCountFor(std::string(kImageKey).size(), payload.size());
  Bytes lent = payload;
  nkPipeMessage lentSender = nkPipeMessage::fromLentBytes(kImageKey, lent.data(), lent.size());
  Receiver receiver(Form::ReceiveBuffer, payload.size());
  const InPlaceMove move = moveInPlace(lentSender, receiver.record, payload, chunks);
  EXPECT_EQ(move.onTheWire.size(), chunks);
  // The frame takes 2029 chunks, so 2027 go in place. The first has the key and total size ahead
  // of its payload, and the last is not full.
  EXPECT_EQ(move.sentInPlace, chunks - 2);
  EXPECT_EQ(move.receivedInPlace, chunks - 2);
  EXPECT_TRUE(receiver.payload() == payload);

  nkPipeMessage borrowing = nkPipeMessage::fromBytes(kImageKey, payload.data(), payload.size());
  Receiver intoValue(Form::ValueString, 0);
  const InPlaceMove buffered = moveInPlace(borrowing, intoValue.record, payload, chunks);
  EXPECT_EQ(buffered.sentInPlace, 0u);
  // The receiving side decides for itself: the value string is its own memory, so middle chunks
  // land there in place however they were sent.
  EXPECT_EQ(buffered.receivedInPlace, chunks - 2);
  EXPECT_TRUE(intoValue.payload() == payload);
}

// What comes into a place but is no full later chunk is read as readChunk reads it, with
// the destination's bytes before the place put back first: a new message replaces the
// one in progress (its value resized under the place), a short chunk goes on with it,
// one past the queue message drops it.
TEST(nkChunkInPlace, OtherChunksIntoAPlaceAreReadAsTheBufferedReaderReadsThem) {
  // 4071 + 3 * 4088 = 16335. After a full first chunk three full later ones are still due, so the
  // reader has a place to offer.
  constexpr std::uint64_t kTotal = kFirstRoom + 3 * kChunkContentCapacity;
  struct Case {
    const char* name;
    QueueMessage arriving;
    // Expected in both forms: the key becomes "new" even where the receive buffer refuses the
    // larger message.
    const char* key;
    std::uint64_t receivedIntoValue;  // 0: the message was dropped
    std::uint64_t receivedIntoBuffer;
  };
  // 4096 - 27 = 4069 is the room beside the three-byte key "new". The short chunk brings the old
  // message to 4071 + 100 = 4171 bytes, and the overlong one claims one byte more than fits.
  const Case cases[] = {
      // A receive buffer takes only messages of its size.
      {"LargerOtherMessage", firstChunk(kFirstOfMany, "new", 20000, kQueueMessageSize - 27), "new",
       kQueueMessageSize - 27, 0},
      {"ShortMiddleChunk", laterChunk(kMiddle, 100), "k", kFirstRoom + 100, kFirstRoom + 100},
      {"OverlongMiddleChunk", laterChunk(kMiddle, 4089), "k", 0, 0},
  };
  for (const Form form : {Form::ValueString, Form::ReceiveBuffer})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (form == Form::ValueString ? " into a value" : " into a buffer"));
      const std::uint64_t received = form == Form::ValueString ? c.receivedIntoValue : c.receivedIntoBuffer;
      Receiver receiver(form, kTotal);
      const QueueMessage first = firstChunk(kFirstOfMany, "k", kTotal, kFirstRoom);
      // Stores the first 4071 payload bytes and leaves the message in progress, the state in which
      // a place can be handed out.
      ASSERT_FALSE(receiver.record.readChunk(first.data()));
      nkChunkInPlace into = nkChunkInPlace::toReceive(receiver.record);
      ASSERT_NE(into.chunk(), nullptr);
      std::copy(c.arriving.begin(), c.arriving.end(), into.chunk());
      // Returns false in each case, as none of these chunks completes a message.
      EXPECT_FALSE(into.taken());
      // A place serves a single chunk; the next one needs a new call of toReceive.
      EXPECT_EQ(into.chunk(), nullptr);
      EXPECT_EQ(receiver.key, c.key);
      EXPECT_EQ(receiver.record.receivedBytes(), received);
      EXPECT_EQ(receiver.record.cursor != nullptr, received != 0);
      // What the old message had received, the 8 bytes under the place among them.
      const std::uint64_t kept = c.key == std::string("new") ? 0 : received != 0 ? received : kFirstRoom;
      // Leaves out only a value whose message was dropped, as nothing is promised about its
      // content. A new message keeps nothing of the old one, a short chunk keeps 4171 bytes, and a
      // chunk that drops the message in a receive buffer still leaves the first 4071 in order.
      if (received != 0 || form == Form::ReceiveBuffer) {
        const Bytes payload = receiver.payload();
        EXPECT_TRUE(std::all_of(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(kept),
                                [](std::uint8_t b) { return b == kPayloadByte; }))
            << "the bytes before the place were not put back";
      }
      EXPECT_TRUE(receiver.guardIntact());
      // Has the same total, so the receive buffer form takes it as well, whether the earlier
      // message was replaced, continued or dropped.
      Sender next("after", pattern(kTotal, 9), Source::ValueString);
      EXPECT_TRUE(completesOnLastChunk(receiver.record, encodeAll(next.record, 8)));
      EXPECT_TRUE(receiver.payload() == next.payload);
      EXPECT_TRUE(receiver.guardIntact());
    }
}

}  // namespace
