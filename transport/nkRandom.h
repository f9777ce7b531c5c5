#pragma once

#include <cstdint>

// 64 bits from the kernel's random source, for names and tokens that no other process
// may guess. Throws std::system_error when the source cannot be read.
std::uint64_t nkRandom64();
