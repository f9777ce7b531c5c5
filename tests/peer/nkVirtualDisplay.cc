/*
 * Runs a private Xvfb and acts on other programs' windows over one Xlib connection. The
 * constructor starts the server, learns its display number through a pipe and connects; the
 * destructor disconnects, then stops the server. Waiting for a title loops over subscribing to
 * events, scanning the root's children and sleeping on the connection's socket. The X error
 * handler installed here is process-wide: a failed request no longer ends the process, so the code
 * goes by return values instead.
 */
#include "nkVirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

extern char** environ;

namespace {

constexpr std::chrono::seconds kWindowWait(30);

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// The lowest bit set in a colour mask, and the channel it selects from a pixel.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  // An empty mask has no set bit for the loop below to stop at.
  if (mask == 0) return 0;
  int shift = 0;
  while (!(mask >> shift & 1)) ++shift;
  // With mask 0xff00, shift is 8, so pixel 0x123456 gives 0x34.
  return static_cast<std::uint8_t>((pixel & mask) >> shift);
}

}  // namespace

nkVirtualDisplay::nkVirtualDisplay() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) fail("pipe");
  // Xvfb writes the display number it chose on this descriptor once it accepts clients.
  std::string fd = std::to_string(ready[1]);
  std::vector<std::string> words = {"Xvfb", "-displayfd", fd, "-screen", "0", "640x480x24", "-nolisten", "tcp"};
  // These pointers lead into `words`, which must stay alive and unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end is kept open across exec (dup2 onto itself clears close-on-exec).
  posix_spawn_file_actions_adddup2(&actions, ready[1], ready[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawnp(&server, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  if (spawned != 0) {
    ::close(ready[0]);
    // posix_spawnp returns its error instead of setting errno, which fail() reads; assigned after
    // the close, which could overwrite it.
    errno = spawned;
    fail("cannot start Xvfb (scripts/setup installs it)");
  }
  // The parent's write end is closed by now, so if Xvfb dies the read meets end of file instead of
  // blocking for ever.
  std::string number;
  char c = 0;
  ssize_t got = 0;
  while ((got = ::read(ready[0], &c, 1)) == 1 && c != '\n') number += c;
  ::close(ready[0]);
  if (number.empty()) {
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    server = -1;
    throw std::runtime_error("Xvfb ended without opening a display");
  }
  displayName = ":" + number;
  // A window that goes while it is looked at is no reason to end the test.
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  display = XOpenDisplay(displayName.c_str());
  if (!display) throw std::runtime_error("cannot connect to Xvfb on " + displayName);
  // Reports top-level windows being created or mapped, which wakes waitForTitle.
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
}

nkVirtualDisplay::~nkVirtualDisplay() {
  if (display) XCloseDisplay(display);
  // The guard matters: kill with -1 would signal every process we may signal.
  if (server > 0) {
    ::kill(server, SIGTERM);
    while (::waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string nkVirtualDisplay::titleOf(Window window) {
  char* name = nullptr;
  std::string title;
  // A window without a title, or one already gone, yields an empty string.
  if (XFetchName(display, window, &name) && name) title = name;
  if (name) XFree(name);
  return title;
}

// Every top-level window tells us when its properties (its title) change.
void nkVirtualDisplay::watchNewWindows() {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return;
  // Selecting again on a window already watched just sets the same mask, so this can run on every
  // pass.
  for (unsigned i = 0; i < count; ++i) XSelectInput(display, children[i], PropertyChangeMask | StructureNotifyMask);
  if (children) XFree(children);
}

Window nkVirtualDisplay::waitForTitle(const std::string& text, std::string& title) {
  const auto deadline = std::chrono::steady_clock::now() + kWindowWait;
  for (;;) {
    // Select first, then look: a title set in between still sends an event.
    watchNewWindows();
    // Waits until the server has handled the selections; False keeps the queued events.
    XSync(display, False);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !found; ++i) {
        const std::string name = titleOf(children[i]);
        if (name.find(text) != std::string::npos) {
          found = children[i];
          title = name;
        }
      }
      if (children) XFree(children);
    }
    if (found) return found;
    // XPending also counts events Xlib has already read from the socket, which poll alone would
    // sleep through.
    while (!XPending(display)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("no window titled \"..." + text + "...\" within 30 s");
      pollfd connection = {ConnectionNumber(display), POLLIN, 0};
      ::poll(&connection, 1, static_cast<int>(left.count()));
    }
    // The event's content is unused: its arrival only triggers another scan.
    XEvent event;
    XNextEvent(display, &event);
  }
}

std::vector<std::uint8_t> nkVirtualDisplay::capture(Window window, std::int32_t width, std::int32_t height) {
  XSync(display, False);
  // XDestroyImage is a macro, so it is called rather than passed.
  auto destroy = [](XImage* image) { XDestroyImage(image); };
  std::unique_ptr<XImage, decltype(destroy)> image(
      XGetImage(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap),
      destroy);
  // XGetImage yields null if, say, the window is unmapped or smaller than the size asked for.
  if (!image) throw std::runtime_error("cannot read the window's pixels");
  std::vector<std::uint8_t> pixels;
  pixels.reserve(static_cast<std::size_t>(width) * height * 4);
  for (std::int32_t y = 0; y < height; ++y)
    for (std::int32_t x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image.get(), x, y);
      pixels.push_back(channel(pixel, image->red_mask));
      pixels.push_back(channel(pixel, image->green_mask));
      pixels.push_back(channel(pixel, image->blue_mask));
      pixels.push_back(0xff);
    }
  return pixels;
}

void nkVirtualDisplay::pressKey(Window window, KeySym keysym) {
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XEvent event{};
  event.xkey.display = display;
  event.xkey.window = window;
  event.xkey.root = DefaultRootWindow(display);
  event.xkey.same_screen = True;
  event.xkey.keycode = XKeysymToKeycode(display, keysym);
  // One event serves for both halves, differing only in type and in the mask that selects its
  // receivers.
  for (int type : {KeyPress, KeyRelease}) {
    event.xkey.type = type;
    XSendEvent(display, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
  }
  // Nothing here waits for a reply, so the buffered requests must be pushed out.
  XFlush(display);
}

void nkVirtualDisplay::requestClose(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers to the client that created the window, whatever
  // it selected. That client decides whether to close; the window may still exist on return.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}
