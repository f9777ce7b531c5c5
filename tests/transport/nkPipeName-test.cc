#include <gtest/gtest.h>

#include "nkPipeName.h"

namespace {

TEST(nkPipeName, BaseThenUnderscoreThenTheLow32BitsOfThePidInEightLowercaseHexDigits) {
  const struct {
    const char* base;
    long pid;
    const char* name;
  } cases[] = {
      {"scene", 0x1a2c, "scene_00001a2c"},
      {"scene", 0, "scene_00000000"},
      {"x", 0x7fffffff, "x_7fffffff"},
      {"x", 0xfedcba98L, "x_fedcba98"},
      {"", 0xabcdef, "_00abcdef"},
      {"wide", 0x123456789L, "wide_23456789"},
      {"neg", -1, "neg_ffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(nkPipeNameFor(c.base, c.pid), c.name) << c.base << " " << c.pid;
}

}  // namespace
