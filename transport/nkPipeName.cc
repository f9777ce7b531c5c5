#include "nkPipeName.h"

#include <cstdint>

std::string nkPipeNameFor(const std::string& base, long pid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto id = static_cast<std::uint32_t>(pid);
  std::string name;
  name.reserve(base.size() + 9);
  name += base;
  name += '_';
  for (int shift = 28; shift >= 0; shift -= 4) name += kDigits[(id >> shift) & 0xf];
  return name;
}
