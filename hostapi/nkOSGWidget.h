#pragma once

#include <cstdint>

#include "nkQGLWidget.h"

// A widget that renders the host's scene. The host owns it; getMGLW lends it.
class nkOSGWidget : public nkQGLWidget {
 public:
  nkOSGWidget();
  ~nkOSGWidget();
  nkOSGWidget(const nkOSGWidget&) = delete;
  nkOSGWidget& operator=(const nkOSGWidget&) = delete;

  // The render widget of the given view; -1 selects the main one. Null when the
  // host has none.
  static nkOSGWidget* getMGLW(std::int32_t view);

  // Writes the current frame into `pixels`, 4 bytes per pixel, exactly
  // pixelWidth() * pixelHeight() * 4 bytes and never more; nothing when either is
  // 0 or less. Rows go top to bottom when `topRowFirst`, else bottom to top.
  // Returns the number of bytes written, at most the largest 32-bit value.
  std::uint32_t captureImage(std::uint8_t* pixels, bool topRowFirst);
};
