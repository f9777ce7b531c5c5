#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A fuzz target's own check: unlike assert it stays in every build, and it aborts so
// that libFuzzer keeps the input that broke it.
#define NK_FUZZ_CHECK(condition)                                                  \
  do {                                                                            \
    if (!(condition)) {                                                           \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #condition); \
      std::abort();                                                               \
    }                                                                             \
  } while (false)

// The wire's fields are little-endian, `width` bytes at `at`.
inline std::uint64_t nkFuzzLoad(const std::uint8_t* at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

inline void nkFuzzStore(std::uint8_t* at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
