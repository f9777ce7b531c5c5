#include "nkHostFrame.h"

#include <optional>

#include "nkPipeProtocol.h"

nkHostFrame nkFindHostFrame() {
  nkHostFrame frame;
  frame.widget = nkOSGWidget::getMGLW(-1);
  if (!frame.widget) {
    frame.refusal = "the host has no render widget";
    return frame;
  }
  frame.width = frame.widget->pixelWidth();
  frame.height = frame.widget->pixelHeight();
  // A size whose byte count is negative or beyond the frame limit is refused before
  // anything is captured.
  const std::optional<std::size_t> bytes = nkFrameBytes(frame.width, frame.height);
  if (!bytes) {
    frame.refusal = "the render widget's size is beyond what a frame can hold";
    return frame;
  }
  frame.bytes = *bytes;
  return frame;
}
