#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "nkOSGWidget.h"

// The frame the host can capture now, as both frame paths (the plain request and
// shared frames) find it: the render widget (borrowed from the host) and its size,
// or why there is none. A widget whose size has no pixels is a frame of 0 bytes, not
// a refusal: the plain request sends it as the wire says.
struct nkHostFrame {
  nkOSGWidget* widget = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t bytes = 0;
  std::string refusal;  // empty when there is a frame to capture
};

nkHostFrame nkFindHostFrame();
