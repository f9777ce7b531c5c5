/*
 * Answers the host calls that modules make from a handful of file-level variables, which the
 * nkHostStandIn functions set and read. Frames are computed rather than rendered: fillFrame and
 * captureImage both go through fillRow, so for the same size and phase they give the same pixels,
 * apart from row order. Nothing here takes a lock, so setters and service calls must not overlap.
 */
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "nkController.h"
#include "nkHostStandIn.h"
#include "nkOSGWidget.h"
#include "nkScenegraph.h"
#include "nkScript.h"

namespace {

nkHostStandIn::ScriptRunner scriptRunner;
bool sceneLoaded = false;
bool controllerRunning = false;
bool renderWidgetPresent = true;
std::int32_t frameWidth = 640;
std::int32_t frameHeight = 480;
std::uint64_t phase = 0;
const std::uint8_t* captureTarget = nullptr;
std::uint64_t serviceCallCount = 0;
nkOSGWidget renderWidget;

constexpr std::size_t kBytesPerPixel = 4;

// One 32-bit store per pixel: the capture runs before the first byte of a frame can
// leave, so its speed shows in every frame a peer waits for.
void fillRow(std::uint8_t* row, std::int32_t width, std::int32_t y, std::uint64_t t) {
  const auto red = static_cast<std::uint32_t>(t & 0xff);
  const auto blue = static_cast<std::uint32_t>((3 * t) & 0xff);
  // Unsigned wrap-around is harmless, since only the low 8 bits of each sum count. For x = 1, y =
  // 2, t = 100: R = 101, G = 202, B = (3 + 44) & 255 = 47, so the pixel is 0xff2fca65.
  const std::uint32_t greenAndAlpha = ((static_cast<std::uint32_t>(y) + static_cast<std::uint32_t>(2 * t)) & 0xff) << 8 | 0xff000000u;
  for (std::int32_t x = 0; x < width; ++x) {
    const auto column = static_cast<std::uint32_t>(x);
    std::uint32_t pixel = ((column + red) & 0xff) | (((column ^ static_cast<std::uint32_t>(y)) + blue) & 0xff) << 16 | greenAndAlpha;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // R sits in the lowest bits, so a big-endian machine must swap to store it first.
    pixel = __builtin_bswap32(pixel);
#endif
    // memcpy because the caller's byte buffer need not be aligned for 32-bit stores.
    std::memcpy(row + static_cast<std::size_t>(x) * kBytesPerPixel, &pixel, sizeof pixel);
  }
}

}  // namespace

namespace nkHostStandIn {

// A runner that captures references must be replaced, for instance by an empty one, before what it
// refers to is destroyed.
void installScriptRunner(ScriptRunner runner) { scriptRunner = std::move(runner); }
void setSceneLoaded(bool loaded) { sceneLoaded = loaded; }
void setControllerRunning(bool running) { controllerRunning = running; }
void setRenderWidget(bool present) { renderWidgetPresent = present; }

void setFrameSize(std::int32_t width, std::int32_t height) {
  frameWidth = width;
  frameHeight = height;
}

std::uint64_t framePhase() { return phase; }
void setFramePhase(std::uint64_t newPhase) { phase = newPhase; }

void fillFrame(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::uint64_t t) {
  // Must precede the casts: a negative size would become a huge std::size_t.
  if (width <= 0 || height <= 0) return;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * kBytesPerPixel;
  for (std::int32_t y = 0; y < height; ++y) fillRow(pixels + static_cast<std::size_t>(y) * rowBytes, width, y, t);
}

const std::uint8_t* lastCaptureTarget() { return captureTarget; }

std::uint64_t serviceCalls() { return serviceCallCount; }

}  // namespace nkHostStandIn

bool nkScript::run(const char* text) {
  ++serviceCallCount;
  // Calling an empty std::function would throw, hence the test first.
  return scriptRunner && scriptRunner(text);
}

bool nkScenegraph::isEmpty() {
  ++serviceCallCount;
  return !sceneLoaded;
}

bool nkController::isRunning() {
  ++serviceCallCount;
  return controllerRunning;
}

nkQGLWidget::nkQGLWidget() = default;
nkQGLWidget::~nkQGLWidget() = default;
// Read at each call, so setFrameSize also affects widget pointers already handed out.
std::int32_t nkQGLWidget::pixelWidth() const { return frameWidth; }
std::int32_t nkQGLWidget::pixelHeight() const { return frameHeight; }

nkOSGWidget::nkOSGWidget() = default;
nkOSGWidget::~nkOSGWidget() = default;

// The stand-in has one view; every argument selects its widget.
nkOSGWidget* nkOSGWidget::getMGLW(std::int32_t) {
  ++serviceCallCount;
  return renderWidgetPresent ? &renderWidget : nullptr;
}

std::uint32_t nkOSGWidget::captureImage(std::uint8_t* pixels, bool topRowFirst) {
  // Recorded before the size check, so a capture that writes nothing still updates it.
  captureTarget = pixels;
  const std::int32_t width = pixelWidth();
  const std::int32_t height = pixelHeight();
  if (width <= 0 || height <= 0) return 0;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * kBytesPerPixel;
  for (std::int32_t y = 0; y < height; ++y) {
    const std::int32_t targetRow = topRowFirst ? y : height - 1 - y;
    fillRow(pixels + static_cast<std::size_t>(targetRow) * rowBytes, width, y, phase);
  }
  // Advanced only after the last row, so that one frame shows a single phase.
  if (controllerRunning) ++phase;
  const std::uint64_t written = static_cast<std::uint64_t>(height) * rowBytes;
  constexpr std::uint64_t kMaxResult = std::numeric_limits<std::uint32_t>::max();
  // Saturates instead of truncating: 32768 x 32768 pixels take 2^32 bytes, which would otherwise
  // come back as 0, the result for an empty frame.
  return static_cast<std::uint32_t>(written > kMaxResult ? kMaxResult : written);
}
