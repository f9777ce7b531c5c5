/*
 * Packs the shared-frame messages into byte strings and reads them back. Each encoder chains put
 * calls on a Fields writer, and the matching decoder makes its get calls in the same order, as
 * nothing in the bytes marks a field. The fixed-size decoders compare the total size up front but
 * ask ok() only after the last get. A refusal is a token followed by free text up to the end.
 */
#include "nkSharedFrames.h"

#include <time.h>

#include "nkRandom.h"

namespace {

// Appends and reads fixed-width little-endian fields.
class Fields {
 public:
  // An object either writes or reads: each constructor sets just one of text and input, and owns
  // neither string.
  explicit Fields(std::string& out) : text(&out) {}
  Fields(const std::string& in, std::size_t expectedSize) : input(&in), valid(in.size() == expectedSize) {}

  template <class T>
  Fields& put(T value) {
    auto bits = static_cast<std::uint64_t>(value);
    // Low byte first: a 32-bit 258 becomes the bytes 02 01 00 00.
    for (std::size_t i = 0; i < sizeof(T); ++i, bits >>= 8) text->push_back(static_cast<char>(bits & 0xff));
    return *this;
  }

  template <class T>
  Fields& get(T& value) {
    std::uint64_t bits = 0;
    // On a wrong size nothing is read and value becomes 0, so a chain of calls can run to its end
    // before ok() is asked.
    if (valid && position + sizeof(T) <= input->size())
      for (std::size_t i = 0; i < sizeof(T); ++i)
        bits |= static_cast<std::uint64_t>(static_cast<unsigned char>((*input)[position + i])) << (8 * i);
    position += sizeof(T);
    value = static_cast<T>(bits);
    return *this;
  }

  bool ok() const { return valid; }

 private:
  std::string* text = nullptr;
  const std::string* input = nullptr;
  std::size_t position = 0;
  bool valid = true;
};

constexpr std::size_t kRequestBytes = 8;
// The field widths in put order, 52 bytes in all; a field added to the encoder must be added here
// too, or decoding refuses the record.
constexpr std::size_t kGrantBytes = 8 + 8 + 4 + 4 + 4 + 8 + 8 + 8;
constexpr std::size_t kReleaseBytes = 8 + 8 + 4 + 8;
constexpr std::size_t kTokenBytes = 8;

}  // namespace

std::string nkEncode(const nkFrameRequest& request) {
  std::string value;
  Fields(value).put(request.peerToken);
  return value;
}

std::string nkEncode(const nkFrameGrant& grant) {
  std::string value;
  Fields(value)
      .put(grant.peerToken)
      .put(grant.segmentId)
      .put(grant.slot)
      .put(grant.width)
      .put(grant.height)
      .put(grant.sequence)
      .put(grant.frameCounter)
      .put(grant.captureNanoseconds);
  return value;
}

std::string nkEncode(const nkFrameRelease& release) {
  std::string value;
  Fields(value).put(release.peerToken).put(release.segmentId).put(release.slot).put(release.sequence);
  return value;
}

std::string nkEncode(const nkFrameRefusal& refusal) {
  std::string value;
  Fields(value).put(refusal.peerToken);
  return value + refusal.reason;
}

std::optional<nkFrameRequest> nkDecodeFrameRequest(const std::string& value) {
  nkFrameRequest request;
  Fields fields(value, kRequestBytes);
  fields.get(request.peerToken);
  if (!fields.ok()) return std::nullopt;
  return request;
}

std::optional<nkFrameGrant> nkDecodeFrameGrant(const std::string& value) {
  nkFrameGrant grant;
  Fields fields(value, kGrantBytes);
  fields.get(grant.peerToken)
      .get(grant.segmentId)
      .get(grant.slot)
      .get(grant.width)
      .get(grant.height)
      .get(grant.sequence)
      .get(grant.frameCounter)
      .get(grant.captureNanoseconds);
  if (!fields.ok()) return std::nullopt;
  return grant;
}

std::optional<nkFrameRelease> nkDecodeFrameRelease(const std::string& value) {
  nkFrameRelease release;
  Fields fields(value, kReleaseBytes);
  fields.get(release.peerToken).get(release.segmentId).get(release.slot).get(release.sequence);
  if (!fields.ok()) return std::nullopt;
  return release;
}

std::optional<nkFrameRefusal> nkDecodeFrameRefusal(const std::string& value) {
  if (value.size() < kTokenBytes) return std::nullopt;
  nkFrameRefusal refusal;
  // The temporary substring lives until the end of this statement, long enough for get to read it
  // through the stored pointer.
  Fields(value.substr(0, kTokenBytes), kTokenBytes).get(refusal.peerToken);
  refusal.reason = value.substr(kTokenBytes);
  return refusal;
}

std::uint64_t nkNewPeerToken() { return nkRandom64(); }

std::uint64_t nkMonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds are widened before the multiplication: 2 s and 5 ns give 2000000005.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}
