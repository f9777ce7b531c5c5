#pragma once

#include <cstdint>
#include <string>

// Writes width * height RGBA pixels, 8 bits a channel, rows top to bottom, as a PNG
// file. Throws std::runtime_error naming the path and libpng's reason.
void nkWritePng(const std::string& path, const std::uint8_t* pixels, std::int32_t width, std::int32_t height);
