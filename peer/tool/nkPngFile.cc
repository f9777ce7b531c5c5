#include "nkPngFile.h"

#include <cstring>
#include <stdexcept>

#include <png.h>

void nkWritePng(std::FILE* stream, const std::string& name, const std::uint8_t* pixels, std::int32_t width,
                std::int32_t height) {
  if (width <= 0 || height <= 0)
    throw std::runtime_error("cannot write " + name + ": a PNG needs at least one pixel, the frame is " +
                             std::to_string(width) + "x" + std::to_string(height));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_stdio(&image, stream, 0, pixels, 0, nullptr)) {
    const std::string reason = image.message;
    png_image_free(&image);
    throw std::runtime_error("cannot write " + name + ": " + reason);
  }
}
