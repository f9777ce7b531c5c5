#pragma once

#include <sys/types.h>

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

// An X server of the test's own (Xvfb on a display number it picks itself, 24-bit
// colour) and a client connection to it, through which the test sees and drives
// other programs' windows as a person would: it waits for a window by its title,
// reads back what the window shows, presses a key in it and closes it the way a
// window manager does. Owns the server process: destroying it stops and reaps it.
// Failures throw std::runtime_error with the reason.
class nkVirtualDisplay {
 public:
  nkVirtualDisplay();
  ~nkVirtualDisplay();
  nkVirtualDisplay(const nkVirtualDisplay&) = delete;
  nkVirtualDisplay& operator=(const nkVirtualDisplay&) = delete;

  // ":N", for DISPLAY.
  const std::string& name() const { return displayName; }

  // The first top-level window whose title contains `text`, waiting for it (and for
  // titles to change) up to 30 s. Returns its title in `title`.
  Window waitForTitle(const std::string& text, std::string& title);
  // The window's pixels as RGBA bytes (alpha 255), rows top to bottom.
  std::vector<std::uint8_t> capture(Window window, std::int32_t width, std::int32_t height);
  // Presses and releases the key of `keysym` (e.g. XK_s) in the window.
  void pressKey(Window window, KeySym keysym);
  // Asks the window to close, as a window manager's close button does.
  void requestClose(Window window);

 private:
  void watchNewWindows();
  std::string titleOf(Window window);

  pid_t server = -1;
  std::string displayName;
  ::Display* display = nullptr;
};
