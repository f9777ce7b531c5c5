/*
 * Draws a decimal number as blocks of image pixels. nkLabelBoxFor works out the box from the
 * number of digits; nkDrawNumber paints that box and then the lit font pixels over it. All
 * painting goes through fill, the one place that clips to the image, so callers may pass positions
 * partly outside it.
 */
#include "nkDigitFont.h"

#include <algorithm>
#include <cstddef>
#include <string>

using nkpipe::nkFrame;

namespace {

constexpr std::int32_t kGlyphWidth = 3;
constexpr std::int32_t kGlyphHeight = 5;
// A font pixel's column between digits.
constexpr std::int32_t kAdvance = kGlyphWidth + 1;

// Row by row from the top; of each row's three low bits the highest is the left column.
constexpr std::uint8_t kGlyphs[10][kGlyphHeight] = {
    {07, 05, 05, 05, 07}, {02, 06, 02, 02, 07}, {07, 01, 07, 04, 07}, {07, 01, 07, 01, 07},
    {05, 05, 07, 01, 01}, {07, 04, 07, 01, 07}, {07, 04, 07, 05, 07}, {07, 01, 02, 02, 02},
    {07, 05, 07, 05, 07}, {07, 05, 07, 01, 07},
};

constexpr std::uint8_t kInk[4] = {0xff, 0xff, 0xff, 0xff};
constexpr std::uint8_t kPaper[4] = {0x00, 0x00, 0x00, 0xff};

void fill(nkFrame& image, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
          const std::uint8_t (&colour)[4]) {
  // Clips first, so the loops touch only pixels that exist: x = -2 with width 5 paints columns 0
  // to 2. A rectangle wholly outside leaves the loops empty.
  const std::int32_t left = std::max(x, 0);
  const std::int32_t top = std::max(y, 0);
  const std::int32_t right = std::min(x + width, image.width);
  const std::int32_t bottom = std::min(y + height, image.height);
  for (std::int32_t row = top; row < bottom; ++row)
    for (std::int32_t column = left; column < right; ++column)
      std::copy(colour, colour + 4,
                image.pixels.begin() +
                    static_cast<std::ptrdiff_t>((static_cast<std::size_t>(row) * image.width + column) * 4));
}

}  // namespace

nkLabelBox nkLabelBoxFor(unsigned long number, std::int32_t scale) {
  const auto digits = static_cast<std::int32_t>(std::to_string(number).size());
  // Drops the space after the last digit and adds a margin on both sides: 3 digits at scale 2 take
  // (12 - 1 + 2) * 2 = 26 by 14 pixels.
  return {(digits * kAdvance - 1 + 2) * scale, (kGlyphHeight + 2) * scale};
}

void nkDrawNumber(nkFrame& image, std::int32_t x, std::int32_t y, unsigned long number, std::int32_t scale) {
  const nkLabelBox box = nkLabelBoxFor(number, scale);
  fill(image, x, y, box.width, box.height, kPaper);
  const std::string digits = std::to_string(number);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // The text holds decimal digits only, so the index stays within 0 to 9.
    const std::uint8_t* glyph = kGlyphs[digits[i] - '0'];
    const std::int32_t left = x + (1 + static_cast<std::int32_t>(i) * kAdvance) * scale;
    // Bit 2 is column 0: a row of 05, binary 101, lights columns 0 and 2.
    for (std::int32_t row = 0; row < kGlyphHeight; ++row)
      for (std::int32_t column = 0; column < kGlyphWidth; ++column)
        if (glyph[row] >> (kGlyphWidth - 1 - column) & 1)
          fill(image, left + column * scale, y + (1 + row) * scale, scale, scale, kInk);
  }
}
