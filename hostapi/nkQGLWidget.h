#pragma once

#include <cstdint>

// A drawing surface of the host's window. The host owns every widget; callers only
// borrow them.
class nkQGLWidget {
 public:
  nkQGLWidget(const nkQGLWidget&) = delete;
  nkQGLWidget& operator=(const nkQGLWidget&) = delete;

  // The surface's size in pixels.
  std::int32_t pixelWidth() const;
  std::int32_t pixelHeight() const;

 protected:
  nkQGLWidget();
  ~nkQGLWidget();
};
