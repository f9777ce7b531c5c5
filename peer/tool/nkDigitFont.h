#pragma once

#include <cstdint>

#include <nkpipe/nkPeerClient.h>

// A whole number drawn on an RGBA image in a 3 x 5 pixel digit font, each font
// pixel a square of `scale` image pixels: white digits on a black box that reaches
// `scale` pixels past them on every side. What falls outside the image is clipped.
struct nkLabelBox {
  std::int32_t width;
  std::int32_t height;
};

// The box that drawNumber covers for `number` at `scale`.
nkLabelBox nkLabelBoxFor(unsigned long number, std::int32_t scale);

// Draws `number` with the box's top-left corner at (x, y) of `image`.
void nkDrawNumber(nkpipe::nkFrame& image, std::int32_t x, std::int32_t y, unsigned long number, std::int32_t scale);
