#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Images as the tests see them: RGBA bytes, rows top to bottom.

struct nkPng {
  bool valid = false;
  std::string problem;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Reads a PNG back with libpng as 8-bit RGBA; valid only when it was stored so.
nkPng nkReadPng(const std::string& path);
