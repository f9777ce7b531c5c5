/*
 * Decodes a PNG with libpng's simplified API in two steps, header then pixels, passing failures
 * back in the result.
 */
#include "nkTestImages.h"

#include <cstring>

#include <png.h>

nkPng nkReadPng(const std::string& path) {
  nkPng png;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    png.problem = image.message;
    return png;
  }
  png.width = static_cast<std::int32_t>(image.width);
  png.height = static_cast<std::int32_t>(image.height);
  // Taken before the next line overwrites the format: an RGB file still decodes, but stays
  // invalid.
  const bool wasRgba = image.format == PNG_FORMAT_RGBA;
  image.format = PNG_FORMAT_RGBA;
  png.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, png.pixels.data(), 0, nullptr)) {
    png.problem = image.message;
    return png;
  }
  png.valid = wasRgba;
  if (!wasRgba) png.problem = "the file is not stored as RGBA";
  return png;
}
