#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nkController.h"
#include "nkHostStandIn.h"
#include "nkOSGWidget.h"
#include "nkScenegraph.h"
#include "nkScript.h"

namespace {

// Filler for buffers: a byte that still holds it after a capture counts as not written.
constexpr std::uint8_t kUntouched = 0xA5;

// Every test starts from the stand-in's documented initial state.
class nkKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nkHostStandIn::installScriptRunner(nullptr);
    nkHostStandIn::setSceneLoaded(false);
    nkHostStandIn::setControllerRunning(false);
    nkHostStandIn::setRenderWidget(true);
    nkHostStandIn::setFrameSize(640, 480);
    nkHostStandIn::setFramePhase(0);
  }

  static nkOSGWidget& widget() {
    // The expectation is not fatal, since the fatal form needs a function returning void. Callers
    // must therefore keep the widget present, as SetUp leaves it.
    nkOSGWidget* widget = nkOSGWidget::getMGLW(-1);
    EXPECT_NE(widget, nullptr);
    return *widget;
  }
};

TEST_F(nkKernelTest, ScriptRunsInTheInstalledRunnerAndFailsWithoutOne) {
  EXPECT_FALSE(nkScript::run("x = 1"));
  std::vector<std::string> texts;
  // The runner refers to the local texts, so it has to be uninstalled before the test returns. It
  // succeeds on the first call only (size 1 after the append) and fails on the second (size 2).
  nkHostStandIn::installScriptRunner([&](const char* text) {
    texts.emplace_back(text);
    return texts.size() == 1;
  });
  EXPECT_TRUE(nkScript::run("x = 1"));
  // An empty text is still handed to the runner; the failure is the runner's own answer, as the
  // recorded "" shows.
  EXPECT_FALSE(nkScript::run(""));
  EXPECT_EQ(texts, (std::vector<std::string>{"x = 1", ""}));
  nkHostStandIn::installScriptRunner(nullptr);
  EXPECT_FALSE(nkScript::run("x = 2"));
  EXPECT_EQ(texts.size(), 2u);
}

TEST_F(nkKernelTest, SceneAndControllerReportWhatTheHostSet) {
  EXPECT_TRUE(nkScenegraph::isEmpty());
  EXPECT_FALSE(nkController::isRunning());
  nkHostStandIn::setSceneLoaded(true);
  nkHostStandIn::setControllerRunning(true);
  EXPECT_FALSE(nkScenegraph::isEmpty());
  EXPECT_TRUE(nkController::isRunning());
}

TEST_F(nkKernelTest, RenderWidgetIsTheOneWidgetOrNullWhenAbsent) {
  nkOSGWidget* widget = nkOSGWidget::getMGLW(-1);
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(nkOSGWidget::getMGLW(0), widget);
  EXPECT_EQ(widget->pixelWidth(), 640);
  EXPECT_EQ(widget->pixelHeight(), 480);
  // Sizes pass through unchanged, even negative ones, and a widget pointer obtained earlier
  // reports the new size.
  nkHostStandIn::setFrameSize(-3, 7);
  EXPECT_EQ(widget->pixelWidth(), -3);
  EXPECT_EQ(widget->pixelHeight(), 7);
  nkHostStandIn::setRenderWidget(false);
  EXPECT_EQ(nkOSGWidget::getMGLW(-1), nullptr);
  nkHostStandIn::setRenderWidget(true);
  EXPECT_EQ(nkOSGWidget::getMGLW(-1), widget);
}

struct PixelCase {
  std::int32_t x;
  std::int32_t y;
  std::uint64_t phase;
  std::uint8_t r, g, b;
};

// Worked cases where the mask matters: x=300, y=2, t=0 gives R = 300 & 255 = 44 and B = (300 ^ 2)
// & 255 = 302 & 255 = 46. With x=1, y=0, t=1000, G = 2000 & 255 = 208 and B = 3001 & 255 = 185.
TEST_F(nkKernelTest, PatternFollowsTheDocumentedFormula) {
  // R = (x + t), G = (y + 2t), B = ((x ^ y) + 3t), all & 255; A = 255.
  const PixelCase cases[] = {
      {0, 0, 0, 0, 0, 0},      {3, 5, 0, 3, 5, 6},       {3, 5, 7, 10, 19, 27},
      {250, 1, 10, 4, 21, 25}, {255, 255, 1, 0, 1, 3},   {300, 2, 0, 44, 2, 46},
      {1, 0, 1000, 233, 208, 185},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("x=" + std::to_string(c.x) + " y=" + std::to_string(c.y) + " t=" + std::to_string(c.phase));
    // The smallest frame that holds the pixel, which makes it the last one: x=300, y=2 gives 301 x
    // 3, offset (2 * 301 + 300) * 4 = 3608 in 3612 bytes.
    const std::int32_t width = c.x + 1;
    const std::int32_t height = c.y + 1;
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height * 4);
    nkHostStandIn::fillFrame(frame.data(), width, height, c.phase);
    const std::size_t at = (static_cast<std::size_t>(c.y) * width + c.x) * 4;
    EXPECT_EQ(frame[at], c.r);
    EXPECT_EQ(frame[at + 1], c.g);
    EXPECT_EQ(frame[at + 2], c.b);
    EXPECT_EQ(frame[at + 3], 255);
  }
}

TEST_F(nkKernelTest, CaptureWritesExactlyTheFrameAndRecordsItsTarget) {
  nkHostStandIn::setFrameSize(5, 3);
  nkHostStandIn::setFramePhase(9);
  const std::size_t frameBytes = 5 * 3 * 4;
  // 60 bytes of frame and 16 of guard, so that a write past the end shows up as a changed byte.
  std::vector<std::uint8_t> buffer(frameBytes + 16, kUntouched);
  EXPECT_EQ(widget().captureImage(buffer.data(), true), frameBytes);
  EXPECT_EQ(nkHostStandIn::lastCaptureTarget(), buffer.data());

  std::vector<std::uint8_t> expected(frameBytes);
  nkHostStandIn::fillFrame(expected.data(), 5, 3, 9);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + frameBytes), expected);
  for (std::size_t i = frameBytes; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kUntouched) << "byte " << i;
  // The controller is stopped, so the capture leaves the phase alone.
  EXPECT_EQ(nkHostStandIn::framePhase(), 9u);
}

TEST_F(nkKernelTest, CaptureBottomRowFirstReversesTheRows) {
  nkHostStandIn::setFrameSize(4, 3);
  std::vector<std::uint8_t> topFirst(4 * 3 * 4);
  std::vector<std::uint8_t> bottomFirst(4 * 3 * 4);
  widget().captureImage(topFirst.data(), true);
  widget().captureImage(bottomFirst.data(), false);
  const std::size_t row = 4 * 4;
  for (std::size_t y = 0; y < 3; ++y) {
    // Row y of one image is row 2 - y of the other: for y=0, bytes 0 to 15 must equal bytes 32 to
    // 47.
    EXPECT_TRUE(std::equal(topFirst.begin() + y * row, topFirst.begin() + (y + 1) * row,
                           bottomFirst.begin() + (2 - y) * row))
        << "row " << y;
  }
  // Without this, a pattern whose rows were all alike would pass the comparison above whether or
  // not the rows were reversed.
  EXPECT_NE(topFirst, bottomFirst);
}

TEST_F(nkKernelTest, RunningControllerAdvancesThePhaseOncePerCapture) {
  nkHostStandIn::setFrameSize(2, 2);
  std::vector<std::uint8_t> first(16);
  std::vector<std::uint8_t> second(16);
  widget().captureImage(first.data(), true);
  widget().captureImage(second.data(), true);
  EXPECT_EQ(first, second);
  EXPECT_EQ(nkHostStandIn::framePhase(), 0u);

  nkHostStandIn::setControllerRunning(true);
  widget().captureImage(first.data(), true);
  EXPECT_EQ(nkHostStandIn::framePhase(), 1u);
  widget().captureImage(second.data(), true);
  EXPECT_EQ(nkHostStandIn::framePhase(), 2u);
  std::vector<std::uint8_t> expected(16);
  // The second running capture shows phase 1 yet leaves 2 behind: a frame is drawn with the
  // current phase, which advances afterwards.
  nkHostStandIn::fillFrame(expected.data(), 2, 2, 1);
  EXPECT_EQ(second, expected);
  EXPECT_NE(first, second);
}

struct EmptySizeCase {
  std::int32_t width;
  std::int32_t height;
};

TEST_F(nkKernelTest, CaptureOfAnEmptyOrNegativeSizeWritesNothing) {
  // Both sides negative is a case of its own: -5 * -5 * 4 is a positive 100, so testing only the
  // product would let it through, past the 64-byte buffer.
  const EmptySizeCase cases[] = {{0, 480}, {640, 0}, {-1, 480}, {640, -1}, {-5, -5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    nkHostStandIn::setFrameSize(c.width, c.height);
    std::vector<std::uint8_t> buffer(64, kUntouched);
    EXPECT_EQ(widget().captureImage(buffer.data(), true), 0u);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, kUntouched));
    // The target is recorded even when nothing is written to it.
    EXPECT_EQ(nkHostStandIn::lastCaptureTarget(), buffer.data());
    // fillFrame has to reject such sizes by itself too, as it is called here without captureImage
    // in between.
    nkHostStandIn::fillFrame(buffer.data(), c.width, c.height, 3);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, kUntouched));
  }
}

}  // namespace
