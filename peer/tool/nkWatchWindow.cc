#include "nkWatchWindow.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

namespace {

[[noreturn]] void fail(const std::string& what) { throw nkWatchWindowError(what + ": " + SDL_GetError()); }

struct SurfaceDeleter {
  void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};

// Without a runtime directory no Wayland display can be reached, and the Wayland
// library, when SDL tries it, says so on the standard error stream: the drivers SDL
// may try then leave it out (an SDL_VIDEODRIVER of the user's still wins).
void skipUnreachableWayland() {
  const char* directory = std::getenv("XDG_RUNTIME_DIR");
  struct stat status {};
  if (directory && directory[0] == '/' && ::stat(directory, &status) == 0 && S_ISDIR(status.st_mode)) return;
  std::string drivers;
  for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
    const std::string driver = SDL_GetVideoDriver(i);
    if (driver != "wayland") drivers += (drivers.empty() ? "" : ",") + driver;
  }
  SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
}

}  // namespace

nkWatchWindow::nkWatchWindow(const std::string& title) {
  // Else SDL opens an OpenGL context to decide how to draw the window surface, which
  // costs a software renderer's threads where there is no graphics card.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  skipUnreachableWayland();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) fail("cannot open a window");
  // Where no display can be reached SDL falls back to a driver that draws nowhere: a
  // window there would run unseen until the tool is killed.
  const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
  if (driver == "offscreen" || driver == "dummy") {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    throw nkWatchWindowError("cannot open a window: no display to show it on (is DISPLAY set?)");
  }
  window.reset(SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 320, 240,
                                SDL_WINDOW_RESIZABLE));
  if (!window) {
    const std::string reason = SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    throw nkWatchWindowError("cannot open a window: " + reason);
  }
}

nkWatchWindow::~nkWatchWindow() {
  window.reset();
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void nkWatchWindow::fitTo(std::int32_t width, std::int32_t height) {
  SDL_Rect usable{0, 0, width, height};
  const int display = SDL_GetWindowDisplayIndex(window.get());
  if (display >= 0) SDL_GetDisplayUsableBounds(display, &usable);
  const double scale = std::min({1.0, static_cast<double>(usable.w) / width, static_cast<double>(usable.h) / height});
  SDL_SetWindowSize(window.get(), std::max(1, static_cast<int>(width * scale)),
                    std::max(1, static_cast<int>(height * scale)));
  shownWidth = width;
  shownHeight = height;
}

void nkWatchWindow::show(const std::uint8_t* pixels, std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return;
  if (width != shownWidth || height != shownHeight) fitTo(width, height);
  // SDL only reads through the pointer; its API wants it writable.
  std::unique_ptr<SDL_Surface, SurfaceDeleter> frame(SDL_CreateRGBSurfaceWithFormatFrom(
      const_cast<std::uint8_t*>(pixels), width, height, 32, width * 4, SDL_PIXELFORMAT_RGBA32));
  if (!frame) fail("cannot show a frame of " + std::to_string(width) + "x" + std::to_string(height));
  SDL_SetSurfaceBlendMode(frame.get(), SDL_BLENDMODE_NONE);
  SDL_Surface* target = SDL_GetWindowSurface(window.get());
  if (!target) fail("cannot draw in the window");
  const bool sameSize = target->w == width && target->h == height;
  if ((sameSize ? SDL_BlitSurface(frame.get(), nullptr, target, nullptr)
                : SDL_BlitScaled(frame.get(), nullptr, target, nullptr)) != 0)
    fail("cannot draw in the window");
  if (SDL_UpdateWindowSurface(window.get()) != 0) fail("cannot draw in the window");
}

void nkWatchWindow::setTitle(const std::string& title) { SDL_SetWindowTitle(window.get(), title.c_str()); }

nkWatchWindow::Request nkWatchWindow::nextRequest(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    SDL_Event event;
    if (!SDL_WaitEventTimeout(&event, static_cast<int>(std::max<std::int64_t>(left.count(), 0))))
      return Request::None;
    if (event.type == SDL_QUIT) return Request::Close;
    if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) return Request::Close;
    if (event.type == SDL_KEYDOWN && !event.key.repeat) {
      const SDL_Keycode key = event.key.keysym.sym;
      if (key == SDLK_s) return Request::Save;
      if (key == SDLK_ESCAPE || key == SDLK_q) return Request::Close;
    }
  }
}

std::chrono::steady_clock::duration nkWatchWindow::refreshInterval() const {
  constexpr int kUsualRefreshRate = 60;
  SDL_DisplayMode mode{};
  const int display = SDL_GetWindowDisplayIndex(window.get());
  const int rate = display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0
                       ? mode.refresh_rate
                       : kUsualRefreshRate;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) / rate;
}
