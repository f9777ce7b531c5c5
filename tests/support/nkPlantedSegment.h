#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "nkFrameSegment.h"

// Objects at a frame segment's name that a peer must refuse and a host must leave
// alone: shaped like a real segment, then spoiled one way.
struct nkSegmentSpoiling {
  const char* name;
  std::function<void(nkFrameSegmentHeader& header, std::uint64_t& size, int fd)> spoil;
  bool needsRoot;  // to make a file of another user
};

extern const nkSegmentSpoiling kSegmentSpoilings[5];

// Makes an object at the name of segment `id` as a 16x8 segment of three slots looks,
// spoiled by `spoiling`. Fails the test when it cannot.
void nkPlantSegment(std::uint64_t id, const nkSegmentSpoiling& spoiling);

// A test name made of the spoiling's name.
std::string nkSpoilingTestName(const nkSegmentSpoiling& spoiling);
