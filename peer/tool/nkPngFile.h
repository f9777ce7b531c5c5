#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Writes width * height RGBA pixels, 8 bits a channel, rows top to bottom, as a PNG
// to `stream`. Throws std::runtime_error naming `name` and libpng's reason.
void nkWritePng(std::FILE* stream, const std::string& name, const std::uint8_t* pixels, std::int32_t width,
                std::int32_t height);
