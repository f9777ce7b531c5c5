// nkpipe watch as a person sees it: its window on an X server of the test's own,
// read back from the server, driven with a key and the window manager's close.
#include <stdlib.h>
#include <unistd.h>

#include <X11/keysym.h>

#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nkpipe/nkPeerClient.h>
#include "nkPeerTestSupport.h"
#include "nkStandInFrame.h"
#include "nkTestImages.h"
#include "nkVirtualDisplay.h"

using nkpipe::nkFrame;
using nkpipe::nkPeerClient;

namespace {

constexpr std::int32_t kWidth = 160;
constexpr std::int32_t kHeight = 120;
constexpr std::uint64_t kPhase = 7;

// A directory in /tmp named for the test, removed with what the test left in it.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = "/tmp/" + nkTestName("watch") + ".XXXXXX";
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~ScratchDirectory() {
    for (const std::string& file : files) ::unlink(file.c_str());
    if (!path.empty()) ::rmdir(path.c_str());
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  std::string path;
  std::vector<std::string> files;
};

// The tool's window in a display of the test's own, against a host whose frames all
// show the pattern at one phase (its controller stopped).
class WatchWindow : public ::testing::Test {
 protected:
  WatchWindow() : host(nkTestName("watch")) {
    nkPeerClient setUp(host.pipeName());
    setUp.runPython("import nkhost\nnkhost.set_frame_size(" + std::to_string(kWidth) + ", " +
                    std::to_string(kHeight) + ")\nnkhost.set_frame_phase(" + std::to_string(kPhase) + ")\n");
    // Answered only after the script ran, since the host takes messages in order.
    setUp.hasScene();
  }

  void startWatch(const std::string& saveDirectory) {
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    const std::vector<std::string> arguments = {"--pipe", host.pipeName(), "watch", "--save-dir", saveDirectory};
    watch = std::async(std::launch::async, [arguments] { return nkRunTool(arguments); });
  }

  nkHostProcess host;
  std::future<nkToolRun> watch;
  // Goes first: a test that fails before it closes the window ends the tool with its
  // display, so that waiting for the tool ends.
  nkVirtualDisplay display;
};

TEST_F(WatchWindow, ShowsTheHostsFrameWithSizeAndRateInTheTitleAndDetachesWhenClosed) {
  ScratchDirectory saved;
  ASSERT_FALSE(saved.path.empty());
  startWatch(saved.path);

  std::string title;
  const Window window = display.waitForTitle(std::to_string(kWidth) + "x" + std::to_string(kHeight), title);
  EXPECT_NE(title.find(host.pipeName()), std::string::npos) << title;
  EXPECT_NE(title.find(", shared frames"), std::string::npos) << title;
  EXPECT_TRUE(display.capture(window, kWidth, kHeight) == nkStandInFrame(kWidth, kHeight, kPhase))
      << "the window does not show the host's frame";
  display.waitForTitle(" frames/s", title);
  EXPECT_NE(title.find(std::to_string(kWidth) + "x" + std::to_string(kHeight) + ", "), std::string::npos) << title;

  display.pressKey(window, XK_s);
  display.requestClose(window);
  const nkToolRun run = watch.get();
  EXPECT_EQ(run.exitCode, 0) << run.err;

  // The first line: a sanitizer's summary may follow.
  const std::string line = run.err.substr(0, run.err.find('\n'));
  const std::string prefix = "saved " + saved.path + "/" + host.pipeName() + "-";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << run.err;
  const std::string path = line.substr(6, line.find(':') - 6);
  saved.files.push_back(path);
  EXPECT_EQ(line.substr(line.find(':')), ": 160x120 RGBA PNG");
  EXPECT_TRUE(run.out.empty()) << run.out;
  const nkPng png = nkReadPng(path);
  ASSERT_TRUE(png.valid) << png.problem;
  EXPECT_EQ(png.width, kWidth);
  EXPECT_EQ(png.height, kHeight);
  EXPECT_TRUE(png.pixels == nkStandInFrame(kWidth, kHeight, kPhase));

  // The closed window's peer has let go of the pipe: another attaches and is served.
  nkPeerClient next(host.pipeName());
  const nkFrame frame = next.renderImage();
  EXPECT_EQ(frame.width, kWidth);
  EXPECT_TRUE(frame.pixels == nkStandInFrame(kWidth, kHeight, kPhase));
}

// Where no display can be reached, SDL would draw into a window nobody sees: the tool
// says so and exits instead of watching for ever.
TEST(WatchWithoutDisplay, ExitsOneSayingSo) {
  nkHostProcess host(nkTestName("watchless"));
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "XDG_RUNTIME_DIR"}) ::unsetenv(variable);
  const nkToolRun run = nkRunTool({"--pipe", host.pipeName(), "watch"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  // Nothing else: no library's complaint about the environment.
  EXPECT_EQ(run.err, "nkpipe: cannot open a window: no display to show it on (is DISPLAY set?)\n");
}

}  // namespace
