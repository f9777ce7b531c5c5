/*
 * Lays out equal-sized frames as a grid of reduced tiles on one RGBA image. The constructor fixes
 * the grid, checks the limits and paints the background; place then averages a frame into its tile
 * and draws the label over it, and takeImage hands the image over at the end. Tiles may be filled
 * in any order, and one never filled stays background. The size helpers are shared by the
 * constructor and the search for the widest tile, so both judge a sheet by the same arithmetic.
 * nkFetchSheetFrame supplies a frame with its label and touches no sheet.
 */
#include "nkContactSheet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include <nkpipe/nkFrameView.h>
#include <nkpipe/nkPeerError.h>

#include "nkDigitFont.h"
#include "nkPipeProtocol.h"

using nkpipe::nkFrame;
using nkpipe::nkFrameView;
using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;

namespace {

constexpr std::uint8_t kBackground[kBytesPerPixel] = {0x30, 0x30, 0x30, 0xff};

std::string sizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// The smallest square grid that holds the count sets the columns: 5 frames give ceil(2.24) = 3.
std::size_t columnsFor(std::size_t count) {
  return static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(count))));
}

// Rounds up, so a last row may be partly empty: 5 frames in 3 columns give (5 + 2) / 3 = 2 rows.
// The count must not be 0, which would divide by zero; the callers rule that out first.
std::size_t rowsFor(std::size_t count) { return (count + columnsFor(count) - 1) / columnsFor(count); }

std::int32_t tileHeightFor(std::int32_t tileWidth, std::int32_t frameWidth, std::int32_t frameHeight) {
  // Adding half the divisor rounds to the nearest pixel: a 1366 x 768 frame at width 320 gives
  // 179.9, so 180. The product is taken in 64 bits because two 32-bit sides can overflow 32. A
  // very flat frame would round to 0, hence the minimum below.
  const std::int64_t scaled = (std::int64_t{frameHeight} * tileWidth + frameWidth / 2) / frameWidth;
  return static_cast<std::int32_t>(std::max<std::int64_t>(scaled, 1));
}

// The sheet's side for `tiles` tiles of `side` pixels each, gaps around them.
std::uint64_t sheetSide(std::size_t tiles, std::int32_t side) {
  // One gap leads and one follows each tile: 3 tiles of 320 pixels take 4 + 3 * 324 = 976.
  return kContactSheetGap + tiles * (std::uint64_t(side) + kContactSheetGap);
}

bool fits(std::size_t count, std::int32_t tileWidth, std::int32_t frameWidth, std::int32_t frameHeight) {
  return sheetSide(columnsFor(count), tileWidth) <= kContactSheetMaxSide &&
         sheetSide(rowsFor(count), tileHeightFor(tileWidth, frameWidth, frameHeight)) <= kContactSheetMaxSide;
}

// The first and one past the last of the frame's pixels under tile pixel `at` of
// `tileSide`, along one side of `frameSide` pixels: at least one.
std::pair<std::size_t, std::size_t> spanUnder(std::size_t at, std::int32_t tileSide, std::int32_t frameSide) {
  // Neighbouring spans share their bounds, so no frame pixel is skipped or counted twice when a
  // tile is no larger than the frame: 10 pixels under 4 tile pixels split into 0-2, 2-5, 5-7 and
  // 7-10, ends excluded. The last span ends exactly at frameSide.
  const std::size_t first = at * std::size_t(frameSide) / std::size_t(tileSide);
  const std::size_t last = (at + 1) * std::size_t(frameSide) / std::size_t(tileSide);
  // Keeps the span from being empty, which would make the average divide by zero.
  return {first, std::max(last, first + 1)};
}

}  // namespace

// Integer division: a tile 180 pixels high gets scale 4, one under 80 gets 1, and from 240 up it
// stays at 6.
std::int32_t nkContactSheetLabelScale(std::int32_t tileHeight) { return std::clamp(tileHeight / 40, 1, 6); }

std::int32_t nkContactSheetWidestTile(std::size_t count, std::int32_t frameWidth, std::int32_t frameHeight) {
  if (count == 0 || frameWidth <= 0 || frameHeight <= 0) return 0;
  // Solves sheetSide for the tile's width: 5 frames have 3 columns, so 4092 / 3 = 1364, less the
  // gap 1360, and 4 + 3 * 1364 is exactly 4096. The comparison below comes before the subtraction
  // because the unsigned value would wrap with very many columns.
  const std::uint64_t byWidth = (kContactSheetMaxSide - kContactSheetGap) / columnsFor(count);
  std::int32_t width = static_cast<std::int32_t>(
      std::min<std::uint64_t>(frameWidth, byWidth > kContactSheetGap ? byWidth - kContactSheetGap : 0));
  // Rounding the tile's height can tip a sheet over by a pixel: narrow until it fits.
  while (width > 0 && !fits(count, width, frameWidth, frameHeight)) --width;
  return width;
}

// The columns are set before the body checks the count, so the max keeps them at least 1 even for
// a count that is then refused.
nkContactSheet::nkContactSheet(std::size_t count, std::int32_t frameWidth, std::int32_t frameHeight,
                               std::int32_t tileWidth)
    : count(count), columns(columnsFor(std::max<std::size_t>(count, 1))), frameSize{frameWidth, frameHeight} {
  if (count == 0) throw std::invalid_argument("a contact sheet needs at least one frame");
  if (frameWidth <= 0 || frameHeight <= 0)
    throw std::invalid_argument("a frame of " + sizeText(frameWidth, frameHeight) + " has no pixels to show");
  // Tiles only ever shrink a frame, which place relies on when it averages.
  if (tileWidth < 1 || tileWidth > frameWidth)
    throw std::invalid_argument("a tile of " + std::to_string(tileWidth) + " pixels' width: it takes 1 to the frame's " +
                                std::to_string(frameWidth));
  tile = {tileWidth, tileHeightFor(tileWidth, frameWidth, frameHeight)};
  const std::uint64_t width = sheetSide(columns, tile.width);
  const std::uint64_t height = sheetSide(rowsFor(count), tile.height);
  // Checked before the pixels are allocated and before the sides are narrowed to 32 bits, so
  // neither step sees an oversized sheet.
  if (width > kContactSheetMaxSide || height > kContactSheetMaxSide) {
    const std::int32_t widest = nkContactSheetWidestTile(count, frameWidth, frameHeight);
    throw std::length_error("a sheet of " + std::to_string(count) + " tiles of " + sizeText(tile.width, tile.height) +
                            " would be " + sizeText(std::int64_t(width), std::int64_t(height)) + " pixels, more than " +
                            std::to_string(kContactSheetMaxSide) + " on a side; " +
                            (widest > 0 ? "tiles up to " + std::to_string(widest) + " pixels wide fit"
                                        : "take fewer frames"));
  }
  sheet.width = static_cast<std::int32_t>(width);
  sheet.height = static_cast<std::int32_t>(height);
  sheet.pixels.resize(width * height * kBytesPerPixel);
  for (std::size_t pixel = 0; pixel < sheet.pixels.size(); pixel += kBytesPerPixel)
    std::memcpy(&sheet.pixels[pixel], kBackground, kBytesPerPixel);
}

void nkContactSheet::place(std::size_t index, const nkFrame& frame, std::uint64_t label) {
  if (index >= count)
    throw std::invalid_argument("frame " + std::to_string(index + 1) + " of a sheet of " + std::to_string(count));
  // The loops below index the frame by the size given to the constructor, so another size would
  // read the wrong pixels or past the end.
  if (frame.width != frameSize.width || frame.height != frameSize.height ||
      frame.pixels.size() != nkFrameBytes(frameSize.width, frameSize.height).value_or(0))
    throw std::invalid_argument("frame " + std::to_string(index + 1) + " is " + sizeText(frame.width, frame.height) +
                                ", the sheet's first was " + sizeText(frameSize.width, frameSize.height));
  // Tiles run left to right, then down. With 3 columns and tiles of 320 x 180, index 4 is column 1
  // of row 1: left 4 + 324 = 328, top 4 + 184 = 188.
  const std::size_t left = kContactSheetGap + (index % columns) * (std::size_t(tile.width) + kContactSheetGap);
  const std::size_t top = kContactSheetGap + (index / columns) * (std::size_t(tile.height) + kContactSheetGap);
  const std::size_t frameRow = std::size_t(frameSize.width) * kBytesPerPixel;
  for (std::size_t y = 0; y < std::size_t(tile.height); ++y) {
    const auto [firstRow, endRow] = spanUnder(y, tile.height, frameSize.height);
    std::uint8_t* out = &sheet.pixels[((top + y) * std::size_t(sheet.width) + left) * kBytesPerPixel];
    for (std::size_t x = 0; x < std::size_t(tile.width); ++x, out += kBytesPerPixel) {
      const auto [firstColumn, endColumn] = spanUnder(x, tile.width, frameSize.width);
      std::uint64_t sums[kBytesPerPixel] = {};
      for (std::size_t row = firstRow; row < endRow; ++row) {
        const std::uint8_t* in = &frame.pixels[row * frameRow + firstColumn * kBytesPerPixel];
        for (std::size_t column = firstColumn; column < endColumn; ++column, in += kBytesPerPixel)
          for (std::size_t channel = 0; channel < kBytesPerPixel; ++channel) sums[channel] += in[channel];
      }
      // The number of frame pixels averaged. Adding half of it rounds to nearest: a sum of 10 over
      // 4 pixels gives 12 / 4 = 3. Alpha is averaged like the colours.
      const std::uint64_t under = (endRow - firstRow) * (endColumn - firstColumn);
      for (std::size_t channel = 0; channel < kBytesPerPixel; ++channel)
        out[channel] = static_cast<std::uint8_t>((sums[channel] + under / 2) / under);
    }
  }
  // Drawn after the pixels, which would otherwise cover it. The drawing clips at the sheet's edge,
  // not the tile's, so a box larger than the tile is left out rather than spilling onto its
  // neighbours.
  const std::int32_t scale = nkContactSheetLabelScale(tile.height);
  const nkLabelBox box = nkLabelBoxFor(label, scale);
  if (box.width <= tile.width && box.height <= tile.height)
    nkDrawNumber(sheet, static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), label, scale);
}

nkSheetFrame nkFetchSheetFrame(nkPeerClient& client, std::size_t index) {
  // The shared way comes first because its view carries the host's frame counter for the label.
  if (client.offersSharedFrames()) {
    try {
      const nkFrameView view = client.sharedFrame();
      // Copies the pixels out while the view still exists, as it ends with this block.
      nkFrame frame{view.width(), view.height(), {view.pixels(), view.pixels() + view.byteCount()}};
      return {std::move(frame), view.frameCounter()};
    } catch (const nkPeerError& error) {
      // A segment this peer cannot have costs it no frame: the plain request follows.
      if (error.kind() != nkPeerError::Kind::BadReply) throw;
    }
  }
  // The label counts from 1 while index counts from 0.
  return {client.fetchFrame(), index + 1};
}
