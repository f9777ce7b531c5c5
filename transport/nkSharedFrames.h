#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The values of the shared-frame messages (keys in nkPipeExtensions.h): fixed-size
// little-endian records, read back only when their size is exact. The peer token is
// a random number a peer picks for itself and sends with every request and release:
// the host lends slots to one token at a time, so it tells a new peer from the one
// before and a forged release from a real one.

// A request: the slot the frame goes into is the host's choice.
struct nkFrameRequest {
  std::uint64_t peerToken = 0;
};

// The host's answer: the frame is in `slot` of segment `segmentId`, lent to the
// requester until it releases (segmentId, slot, sequence). `sequence` grows by one
// with every grant of a host end, so a peer sees any frame lost, doubled or out of
// order; `frameCounter` is the host's count of the frames it has captured, plain ones
// included (busy refusals capture nothing);
// `captureNanoseconds` is CLOCK_MONOTONIC when the capture ended.
struct nkFrameGrant {
  std::uint64_t peerToken = 0;
  std::uint64_t segmentId = 0;
  std::uint32_t slot = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint64_t sequence = 0;
  std::uint64_t frameCounter = 0;
  std::uint64_t captureNanoseconds = 0;
};

struct nkFrameRelease {
  std::uint64_t peerToken = 0;
  std::uint64_t segmentId = 0;
  std::uint32_t slot = 0;
  std::uint64_t sequence = 0;
};

// A refused request: why (kFrameBusyReason, kFrameNoneReason or the text of a failure).
struct nkFrameRefusal {
  std::uint64_t peerToken = 0;
  std::string reason;
};

std::string nkEncode(const nkFrameRequest& request);
std::string nkEncode(const nkFrameGrant& grant);
std::string nkEncode(const nkFrameRelease& release);
std::string nkEncode(const nkFrameRefusal& refusal);
std::optional<nkFrameRequest> nkDecodeFrameRequest(const std::string& value);
std::optional<nkFrameGrant> nkDecodeFrameGrant(const std::string& value);
std::optional<nkFrameRelease> nkDecodeFrameRelease(const std::string& value);
std::optional<nkFrameRefusal> nkDecodeFrameRefusal(const std::string& value);

// A token no other live peer holds, from the system's random source.
std::uint64_t nkNewPeerToken();
// CLOCK_MONOTONIC in nanoseconds, the clock of captureNanoseconds.
std::uint64_t nkMonotonicNanoseconds();
