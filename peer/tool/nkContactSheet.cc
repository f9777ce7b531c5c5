#include "nkContactSheet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "nkDigitFont.h"
#include "nkPipeProtocol.h"

namespace {

constexpr std::uint8_t kBackground[kBytesPerPixel] = {0x30, 0x30, 0x30, 0xff};

std::string sizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

std::int32_t nkContactSheetLabelScale(std::int32_t frameHeight) { return std::clamp(frameHeight / 40, 1, 6); }

nkContactSheet::nkContactSheet(std::size_t count, std::int32_t frameWidth, std::int32_t frameHeight)
    : count(count), frameWidth(frameWidth), frameHeight(frameHeight) {
  if (count == 0) throw std::invalid_argument("a contact sheet needs at least one frame");
  if (frameWidth <= 0 || frameHeight <= 0)
    throw std::invalid_argument("a frame of " + sizeText(frameWidth, frameHeight) + " has no pixels to show");
  columns = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(count))));
  const std::size_t rows = (count + columns - 1) / columns;
  const std::uint64_t width = kContactSheetGap + columns * (std::uint64_t(frameWidth) + kContactSheetGap);
  const std::uint64_t height = kContactSheetGap + rows * (std::uint64_t(frameHeight) + kContactSheetGap);
  if (width * height * kBytesPerPixel > kContactSheetMaxBytes)
    throw std::length_error("a sheet of " + std::to_string(count) + " frames of " +
                            sizeText(frameWidth, frameHeight) + " would be " + sizeText(std::int64_t(width), std::int64_t(height)) +
                            " pixels, more than " + std::to_string(kContactSheetMaxBytes >> 20) +
                            " MiB; take fewer frames");
  sheet.width = static_cast<std::int32_t>(width);
  sheet.height = static_cast<std::int32_t>(height);
  sheet.pixels.resize(width * height * kBytesPerPixel);
  for (std::size_t pixel = 0; pixel < sheet.pixels.size(); pixel += kBytesPerPixel)
    std::memcpy(&sheet.pixels[pixel], kBackground, kBytesPerPixel);
}

void nkContactSheet::place(std::size_t index, const nkFrame& frame) {
  if (index >= count)
    throw std::invalid_argument("frame " + std::to_string(index + 1) + " of a sheet of " + std::to_string(count));
  if (frame.width != frameWidth || frame.height != frameHeight ||
      frame.pixels.size() != nkFrameBytes(frameWidth, frameHeight).value_or(0))
    throw std::invalid_argument("frame " + std::to_string(index + 1) + " is " + sizeText(frame.width, frame.height) +
                                ", the sheet's first was " + sizeText(frameWidth, frameHeight));
  const std::size_t left = kContactSheetGap + (index % columns) * (std::size_t(frameWidth) + kContactSheetGap);
  const std::size_t top = kContactSheetGap + (index / columns) * (std::size_t(frameHeight) + kContactSheetGap);
  const std::size_t rowBytes = std::size_t(frameWidth) * kBytesPerPixel;
  for (std::size_t row = 0; row < std::size_t(frameHeight); ++row)
    std::memcpy(&sheet.pixels[((top + row) * std::size_t(sheet.width) + left) * kBytesPerPixel],
                &frame.pixels[row * rowBytes], rowBytes);
  const std::int32_t scale = nkContactSheetLabelScale(frameHeight);
  const nkLabelBox label = nkLabelBoxFor(index + 1, scale);
  if (label.width <= frameWidth && label.height <= frameHeight)
    nkDrawNumber(sheet, static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), index + 1, scale);
}
