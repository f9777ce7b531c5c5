/*
 * Turns an RGBA frame into PNG bytes through libpng's simplified API, calling it once for the size
 * and once for the data.
 */
#include "nkPngFile.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include <png.h>

std::vector<std::uint8_t> nkEncodePng(const std::uint8_t* pixels, std::int32_t width, std::int32_t height) {
  // Checked before the casts to unsigned, which would turn -1 into 4294967295.
  if (width <= 0 || height <= 0)
    throw std::runtime_error("a PNG needs at least one pixel, the frame is " + std::to_string(width) + "x" +
                             std::to_string(height));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  // Encoded in memory, so that the file is written with the tool's own bounded waits.
  png_alloc_size_t size = 0;
  std::vector<std::uint8_t> bytes;
  // Without a buffer libpng only reports the size needed; the row stride of 0 means rows packed
  // without gaps.
  bool written = png_image_write_get_memory_size(image, size, 0, pixels, 0, nullptr);
  if (written) {
    bytes.resize(size);
    written = png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels, 0, nullptr);
    // The second call sets size to the bytes really written.
    bytes.resize(size);
  }
  if (!written) {
    const std::string reason = image.message;
    png_image_free(&image);
    throw std::runtime_error(reason);
  }
  return bytes;
}
