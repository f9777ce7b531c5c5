#pragma once

#include <SDL.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

struct nkWatchWindowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A window that shows RGBA frames (4 bytes per pixel, rows top to bottom) one
// after another, through SDL's window surface, so no graphics driver is needed.
// The window is sized to the frame, scaled down to fit the display; alpha is shown
// as it is, not blended. It owns SDL's video subsystem and the window while it
// lives. Throws nkWatchWindowError with SDL's reason when there is no display.
class nkWatchWindow {
 public:
  explicit nkWatchWindow(const std::string& title);
  ~nkWatchWindow();
  nkWatchWindow(const nkWatchWindow&) = delete;
  nkWatchWindow& operator=(const nkWatchWindow&) = delete;

  void show(const std::uint8_t* pixels, std::int32_t width, std::int32_t height);
  void setTitle(const std::string& title);

  // What the person at the window asks for, waiting for it until `deadline` at
  // most; None once the deadline has passed.
  enum class Request { None, Close, Save };
  Request nextRequest(std::chrono::steady_clock::time_point deadline);

  // The time between two refreshes of the display the window is on.
  std::chrono::steady_clock::duration refreshInterval() const;

 private:
  void fitTo(std::int32_t width, std::int32_t height);

  struct WindowDeleter {
    void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
  };
  std::unique_ptr<SDL_Window, WindowDeleter> window;
  std::int32_t shownWidth = 0;
  std::int32_t shownHeight = 0;
};
