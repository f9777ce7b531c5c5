#include <cstdint>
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

void fillRow(std::uint8_t* row, std::int32_t width, std::int32_t y, std::uint64_t t) {
  for (std::int32_t x = 0; x < width; ++x) {
    std::uint8_t* pixel = row + static_cast<std::size_t>(x) * kBytesPerPixel;
    pixel[0] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(x) + t);
    pixel[1] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(y) + 2 * t);
    pixel[2] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(x ^ y) + 3 * t);
    pixel[3] = 255;
  }
}

}  // namespace

namespace nkHostStandIn {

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
  if (width <= 0 || height <= 0) return;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * kBytesPerPixel;
  for (std::int32_t y = 0; y < height; ++y) fillRow(pixels + static_cast<std::size_t>(y) * rowBytes, width, y, t);
}

const std::uint8_t* lastCaptureTarget() { return captureTarget; }

std::uint64_t serviceCalls() { return serviceCallCount; }

}  // namespace nkHostStandIn

bool nkScript::run(const char* text) {
  ++serviceCallCount;
  return scriptRunner ? scriptRunner(text) : false;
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
  captureTarget = pixels;
  const std::int32_t width = pixelWidth();
  const std::int32_t height = pixelHeight();
  if (width <= 0 || height <= 0) return 0;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * kBytesPerPixel;
  for (std::int32_t y = 0; y < height; ++y) {
    const std::int32_t targetRow = topRowFirst ? y : height - 1 - y;
    fillRow(pixels + static_cast<std::size_t>(targetRow) * rowBytes, width, y, phase);
  }
  if (controllerRunning) ++phase;
  const std::uint64_t written = static_cast<std::uint64_t>(height) * rowBytes;
  constexpr std::uint64_t kMaxResult = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(written > kMaxResult ? kMaxResult : written);
}
