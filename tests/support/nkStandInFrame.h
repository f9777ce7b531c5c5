#pragma once

#include <cstdint>
#include <vector>

// The stand-in host's frame of that size at `phase`, as its capture writes it: RGBA
// bytes, rows top to bottom.
std::vector<std::uint8_t> nkStandInFrame(std::int32_t width, std::int32_t height, std::uint64_t phase);
