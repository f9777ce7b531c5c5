// The tool's contact sheet: tiles scaled to their width, a sheet kept within its
// side, each tile labelled with the number it is given (the host's frame counter
// when frames come lent from a host).
#include "nkContactSheet.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nkDigitFont.h"
#include "nkPeerTestSupport.h"
#include "nkStandInFrame.h"
#include "nkTestName.h"

using nkpipe::nkFrame;
using nkpipe::nkPeerClient;

namespace {

// A frame whose pixel (x, y) is {x * 10, y * 10, x + y, 255}.
nkFrame gradient(std::int32_t width, std::int32_t height) {
  // Widening before the multiplication keeps the byte count from being computed in 32 bits.
  nkFrame frame{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  for (std::int32_t y = 0; y < height; ++y)
    for (std::int32_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = &frame.pixels[(std::size_t(y) * width + x) * 4];
      // Values wrap at 256: column 26 holds 260 - 256 = 4. The first wrap falls between columns 25
      // and 26, so no two by two block of a 40 pixel wide frame straddles it and the averages stay
      // predictable.
      pixel[0] = std::uint8_t(x * 10);
      pixel[1] = std::uint8_t(y * 10);
      pixel[2] = std::uint8_t(x + y);
      pixel[3] = 255;
    }
  return frame;
}

// Copies the four bytes so that whole pixels can be compared and printed. The position is not
// checked: an x past the width would read from the next row.
std::vector<std::uint8_t> pixelAt(const nkFrame& image, std::int32_t x, std::int32_t y) {
  const std::uint8_t* at = &image.pixels[(std::size_t(y) * image.width + x) * 4];
  return {at, at + 4};
}

TEST(nkContactSheet, TileOfHalfTheWidthAveragesEachTwoByTwoBlock) {
  nkContactSheet sheet(1, 40, 20, 20);
  ASSERT_EQ(sheet.tileHeight(), 10);
  sheet.place(0, gradient(40, 20), 1);
  const nkFrame image = sheet.takeImage();
  EXPECT_EQ(image.width, kContactSheetGap * 2 + 20);
  EXPECT_EQ(image.height, kContactSheetGap * 2 + 10);
  // Tile pixel (x, y) covers frame pixels 2x..2x+1 by 2y..2y+1; past the label's corner.
  for (const auto& [x, y] : std::vector<std::pair<std::int32_t, std::int32_t>>{{19, 9}, {12, 3}, {5, 8}}) {
    // For tile pixel (12, 3) the frame columns are 24 and 25, with 240 and 250 in the first byte,
    // which average 245 = 20 * 12 + 5. At x = 19 the sum 385 wraps to 129, just as the average of
    // 124 and 134 does.
    const std::vector<std::uint8_t> expected = {std::uint8_t(20 * x + 5), std::uint8_t(20 * y + 5),
                                                std::uint8_t(2 * x + 2 * y + 1), 255};
    EXPECT_EQ(pixelAt(image, kContactSheetGap + x, kContactSheetGap + y), expected) << x << "," << y;
  }
}

TEST(nkContactSheet, TilesKeepTheFramesShape) {
  struct Case {
    std::int32_t frameWidth, frameHeight, tileWidth, tileHeight;
  };
  // Heights are rounded to the nearest pixel but never below one: 1080 * 405 / 1920 = 227.8 gives
  // 228, 7 / 3 gives 2, and 1 * 10 / 1000 still gives 1.
  for (const Case& c : std::vector<Case>{{1920, 1080, 405, 228}, {1920, 1080, 1920, 1080}, {1000, 1, 10, 1},
                                         {3, 7, 1, 2}, {96, 64, 48, 32}}) {
    const nkContactSheet sheet(4, c.frameWidth, c.frameHeight, c.tileWidth);
    EXPECT_EQ(sheet.tileHeight(), c.tileHeight) << c.frameWidth << "x" << c.frameHeight << " at " << c.tileWidth;
  }
}

TEST(nkContactSheet, WidestTileIsTheFramesOwnWidthOrTheWidestWithinTheSheetsSide) {
  struct Case {
    std::size_t count;
    std::int32_t frameWidth, frameHeight, widest;
  };
  // With gaps of 4 and a side of 4096, nine tiles in three columns fill it exactly: 3 * 1360 + 4 *
  // 4 = 4096. Three tall frames need two rows, so height decides: width 5 gives 2 * 2000 + 3 * 4 =
  // 4012, while width 6 would give 4812. For three million tiles even one pixel each is too much.
  for (const Case& c : std::vector<Case>{{1, 1920, 1080, 1920},
                                         {4, 1920, 1080, 1920},
                                         {9, 1920, 1080, 1360},
                                         {100, 1920, 1080, 405},
                                         {2, 10, 4000, 10},
                                         {3, 10, 4000, 5},
                                         {3'000'000, 1920, 1080, 0}}) {
    const std::int32_t widest = nkContactSheetWidestTile(c.count, c.frameWidth, c.frameHeight);
    EXPECT_EQ(widest, c.widest) << c.count << " of " << c.frameWidth << "x" << c.frameHeight;
    // Zero means that no width fits, so there is no sheet to build.
    if (widest == 0) continue;
    EXPECT_NO_THROW(nkContactSheet(c.count, c.frameWidth, c.frameHeight, widest));
    // At the frame's own width, one pixel more would be refused as an invalid argument instead,
    // before the sheet's side matters.
    if (widest < c.frameWidth) {
      EXPECT_THROW(nkContactSheet(c.count, c.frameWidth, c.frameHeight, widest + 1), std::length_error);
    }
  }
}

TEST(nkContactSheet, SheetPastItsSideIsRefusedNamingTheWidestTileThatFits) {
  try {
    // A hundred tiles make ten columns and ten rows with eleven gaps each way: 10 * 1000 + 11 * 4
    // = 10044 wide and 10 * 563 + 44 = 5674 high.
    nkContactSheet(100, 1920, 1080, 1000);
    FAIL() << "a sheet of 10044 pixels' width was made";
  } catch (const std::length_error& error) {
    EXPECT_STREQ(error.what(),
                 "a sheet of 100 tiles of 1000x563 would be 10044x5674 pixels, more than 4096 on a side; tiles up to "
                 "405 pixels wide fit");
  }
}

TEST(nkContactSheet, TileWidthsBeyondTheFrameAndFramesOfAnotherSizeAreRefused) {
  EXPECT_THROW(nkContactSheet(2, 64, 48, 0), std::invalid_argument);
  EXPECT_THROW(nkContactSheet(2, 64, 48, 65), std::invalid_argument);
  EXPECT_THROW(nkContactSheet(0, 64, 48, 64), std::invalid_argument);
  nkContactSheet sheet(2, 64, 48, 32);
  // The same shape is not enough: a placed frame must have the very size the sheet was made for.
  EXPECT_THROW(sheet.place(0, gradient(32, 24), 1), std::invalid_argument);
  // Places count from zero, so a sheet of two ends at place 1.
  EXPECT_THROW(sheet.place(2, gradient(64, 48), 1), std::invalid_argument);
}

TEST(nkContactSheet, TileShowsTheLabelItIsGivenNotItsPlace) {
  // Far from the tile's place, 1, so a sheet that drew the place instead would show other digits.
  constexpr std::uint64_t kLabel = 4711;
  const nkFrame frame = gradient(80, 60);
  // Tiles as wide as the frame are not scaled, which lets the sheet be compared with the frame
  // pixel by pixel.
  nkContactSheet sheet(2, 80, 60, 80);
  sheet.place(1, frame, kLabel);
  const nkFrame image = sheet.takeImage();
  // The label as the font draws it alone, on the frame where the tile starts.
  const std::int32_t left = kContactSheetGap + 80 + kContactSheetGap;
  nkFrame expected = frame;
  const std::int32_t scale = nkContactSheetLabelScale(60);
  nkDrawNumber(expected, 0, 0, kLabel, scale);
  const nkLabelBox box = nkLabelBoxFor(kLabel, scale);
  // Two pixels beyond the box on each axis show that the label leaves the frame around it
  // untouched.
  for (std::int32_t y = 0; y < box.height + 2; ++y)
    for (std::int32_t x = 0; x < box.width + 2; ++x)
      ASSERT_EQ(pixelAt(image, left + x, kContactSheetGap + y), pixelAt(expected, x, y)) << x << "," << y;
}

// Against a host: lent frames carry the host's own count, which plain requests move too.
TEST(nkContactSheet, FramesFromAHostThatLendsThemAreLabelledWithItsFrameCounter) {
  nkHostProcess host(nkTestName("sheet"));
  nkPeerClient client(host.pipeName(), std::chrono::seconds(30));
  // Without lending, the labels would not come from the host's counter and the sum below would
  // prove nothing.
  ASSERT_TRUE(client.offersSharedFrames());
  client.runPythonChecked("import nkhost\nnkhost.set_frame_size(24, 16)\nnkhost.set_frame_phase(7)\n");
  const nkSheetFrame first = nkFetchSheetFrame(client, 0);
  client.renderImage();
  const nkSheetFrame third = nkFetchSheetFrame(client, 1);
  // The plain request in between takes one count and the second fetch another, hence two.
  EXPECT_EQ(third.label, first.label + 2);
  EXPECT_EQ(third.frame.pixels, nkStandInFrame(24, 16, 7));
}

}  // namespace
