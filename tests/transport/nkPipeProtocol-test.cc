#include <gtest/gtest.h>

#include "nkPipeProtocol.h"

using nkpipe::nkFrameSize;

namespace {

TEST(nkFrameSizeText, ParserReadsBackWhatTheFormatterWrites) {
  for (const nkFrameSize size : {nkFrameSize{0, 0}, nkFrameSize{1, 1}, nkFrameSize{640, 480},
                                 nkFrameSize{3840, 2160}, nkFrameSize{2147483647, 0}}) {
    const std::string text = nkFrameSizeText(size);
    const std::optional<nkFrameSize> parsed = nkParseFrameSizeText(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->width, size.width) << text;
    EXPECT_EQ(parsed->height, size.height) << text;
  }
  EXPECT_EQ(nkFrameSizeText({640, 480}), "640x480x4");
}

TEST(nkFrameSizeText, ParserRefusesEveryOtherSpelling) {
  for (const char* text : {"", "640x480", "2x2x3", "2x2x44", "2x2x", "-2x2x4", "+2x2x4", "02x2x4", "2x00x4",
                           "2x2x4 ", " 2x2x4", "2 x2x4", "x2x4", "2xx4", "2x2x4x4", "2X2X4", "0x2x2x4",
                           "2147483648x1x4", "99999999999x1x4", "1x2147483648x4"}) {
    EXPECT_FALSE(nkParseFrameSizeText(text)) << '"' << text << '"';
  }
  // The text is taken as the bytes it has, not up to an embedded zero.
  EXPECT_FALSE(nkParseFrameSizeText(std::string_view("2x2x4\0", 6)));
}

TEST(nkFrameBytes, CountsFourBytesAPixelUpToTheSigned32BitLimit) {
  const struct {
    std::int64_t width;
    std::int64_t height;
    std::optional<std::size_t> bytes;
  } cases[] = {
      {0, 0, 0},
      {640, 480, 640 * 480 * 4},
      {0, 2147483647, 0},
      {1, 536870911, 2147483644},  // the largest frame under the limit
      {1, 536870912, std::nullopt},
      {46341, 46341, std::nullopt},
      {50000, 50000, std::nullopt},
      {-1, 1, std::nullopt},
      {1, -1, std::nullopt},
      {std::int64_t{1} << 40, std::int64_t{1} << 40, std::nullopt},  // a product past 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(nkFrameBytes(c.width, c.height), c.bytes) << c.width << "x" << c.height;
}

// Every other room spells the words through these names, so this is where a slip in
// the wire's words would be caught.
TEST(nkPipeProtocol, WordsAreSpelledAsPeersAndHostsInTheFieldSendThem) {
  const struct {
    std::string_view word;
    const char* wire;
  } cases[] = {
      {kPythonKey, "python"},       {kHasSceneKey, "hasScene"}, {kIsRunningKey, "isRunning"},
      {kRenderImageKey, "renderImage"}, {kImageInfoKey, "imageInfo"}, {kImageKey, "image"},
      {kTrueValue, "true"},         {kFalseValue, "false"},     {nkYesNoValue(true), "true"},
      {nkYesNoValue(false), "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.word, c.wire);
}

}  // namespace
