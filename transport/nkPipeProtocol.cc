/*
 * Converts frame sizes to and from text of the form width, "x", height, "x", bytes per pixel, and
 * computes how many bytes a frame takes. Parsing accepts one spelling per size and does not apply
 * the byte limit, which nkFrameBytes checks.
 */
#include "nkPipeProtocol.h"

using nkpipe::nkFrameSize;

namespace {

// Takes a decimal count and its terminator off the front of `text`.
std::optional<std::int32_t> takeCount(std::string_view& text, char terminator) {
  std::size_t digits = 0;
  std::int64_t count = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    count = count * 10 + (text[digits] - '0');
    // Tested after each digit, so the 64-bit count stays far from overflow however long the text
    // is.
    if (count > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    ++digits;
  }
  // "0" is a count, but an empty one, a sign or a leading zero as in "07" is refused.
  if (digits == 0 || (digits > 1 && text[0] == '0')) return std::nullopt;
  if (digits == text.size() || text[digits] != terminator) return std::nullopt;
  text.remove_prefix(digits + 1);
  return static_cast<std::int32_t>(count);
}

}  // namespace

std::optional<std::size_t> nkFrameBytes(std::int64_t width, std::int64_t height) {
  // Either side alone within the limit keeps the product within 64 bits.
  if (width < 0 || height < 0 || width > kMaxFrameBytes || height > kMaxFrameBytes) return std::nullopt;
  const std::int64_t pixels = width * height;
  // Dividing the limit avoids multiplying a pixel count that may be too large.
  if (pixels > kMaxFrameBytes / kBytesPerPixel) return std::nullopt;
  return static_cast<std::size_t>(pixels * kBytesPerPixel);
}

std::string nkFrameSizeText(nkFrameSize size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height) + "x" + std::to_string(kBytesPerPixel);
}

std::optional<nkFrameSize> nkParseFrameSizeText(std::string_view text) {
  const std::optional<std::int32_t> width = takeCount(text, 'x');
  if (!width) return std::nullopt;
  const std::optional<std::int32_t> height = takeCount(text, 'x');
  if (!height || text != std::to_string(kBytesPerPixel)) return std::nullopt;
  return nkFrameSize{*width, *height};
}
