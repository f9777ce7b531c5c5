/*
 * Checks how a pipe's name is built from a base and a pid, and which names are refused with which
 * words; an empty problem text means the name will do.
 */
#include <gtest/gtest.h>

#include "nkPipeName.h"

#include <string>

namespace {

TEST(nkPipeName, BaseThenUnderscoreThenTheLow32BitsOfThePidInEightLowercaseHexDigits) {
  const struct {
    const char* base;
    // Bits above the low 32 are dropped: 0x123456789 loses its leading 1 and gives 23456789, and
    // -1 gives ffffffff.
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

// 253 is the last length that fits: two bytes of queue suffix bring it to 255, Linux's limit for a
// file name.
TEST(nkPipeName, ANameWhoseObjectsNoFileCanHoldIsToldWhy) {
  const struct {
    std::string name;
    const char* problem;
  } cases[] = {
      {"scene_00001a2c", ""},
      {std::string(253, 'n'), ""},
      {"a.b c\x01", ""},
      {"", "it is empty"},
      {".", "it names a directory"},
      {"..", "it names a directory"},
      {"a/b", "it holds a \"/\""},
      {"/scene", "it holds a \"/\""},
      {std::string(254, 'n'),
       "it is 254 bytes long, and a pipe's name at most 253 (its queues' names add \"_1\" and \"_2\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(nkPipeNameProblem(c.name), c.problem) << c.name;
}

}  // namespace
