#pragma once

#include <cstdint>
#include <vector>

// width * height RGBA pixels, 8 bits a channel, rows top to bottom, as the bytes of
// a PNG file. Throws std::runtime_error with libpng's reason (or that a frame without
// pixels has no PNG form).
std::vector<std::uint8_t> nkEncodePng(const std::uint8_t* pixels, std::int32_t width, std::int32_t height);
