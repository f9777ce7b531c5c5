#pragma once

#include <cstdint>
#include <functional>

// Controls of the stand-in host kernel, for host programs and tests; modules never
// include this. The state lives in plain statics of nkKernel and is used from one
// thread.
//
// The frame pattern: rows top to bottom, 4 bytes per pixel in the order R, G, B, A,
// for the pixel in column x and row y (both from 0) at phase t:
//   R = (x + t) & 255
//   G = (y + 2t) & 255
//   B = ((x ^ y) + 3t) & 255
//   A = 255
// captureImage writes the pattern at the current phase (rows in reverse order when
// its topRowFirst is false) and then, while the controller runs, advances the phase
// by one, so successive frames of a running host differ.
namespace nkHostStandIn {

using ScriptRunner = std::function<bool(const char* text)>;

// nkScript::run hands its text to this runner and returns its result; with an empty
// runner it returns false.
void installScriptRunner(ScriptRunner runner);

// nkScenegraph::isEmpty returns !loaded. Empty at start.
void setSceneLoaded(bool loaded);

// nkController::isRunning returns running. Stopped at start.
void setControllerRunning(bool running);

// Whether getMGLW returns the render widget (any argument) or null. Present at start.
void setRenderWidget(bool present);

// The render widget's size in pixels; may be 0 or negative. 640 x 480 at start.
void setFrameSize(std::int32_t width, std::int32_t height);

// The phase the next capture uses. 0 at start.
std::uint64_t framePhase();
void setFramePhase(std::uint64_t phase);

// Writes the pattern of `phase` into width * height * 4 bytes at `pixels`; nothing
// when width or height is 0 or less.
void fillFrame(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::uint64_t phase);

// The buffer address the last captureImage was given; null before the first.
const std::uint8_t* lastCaptureTarget();

// How many calls of nkScript::run, nkScenegraph::isEmpty, nkController::isRunning
// and nkOSGWidget::getMGLW there have been: a host loop that cannot see the pipe
// tells from it whether the module had work.
std::uint64_t serviceCalls();

}  // namespace nkHostStandIn
