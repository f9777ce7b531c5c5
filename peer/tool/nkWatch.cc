/*
 * Runs the watch loop: wait for a key or the next due time, fetch a frame into one reused buffer,
 * draw it and refresh the title. That buffer always holds the frame last fetched, which is what a
 * save encodes, so no second copy is kept. Everything happens on the calling thread, and the loop
 * ends when the window asks to close or an exception leaves it.
 */
#include "nkWatch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "nkOutputFile.h"
#include "nkPipeProtocol.h"
#include "nkPngFile.h"
#include "nkWatchWindow.h"

using nkpipe::nkFrameSize;
using nkpipe::nkPeerClient;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kRateInterval(500);

std::string titleOf(const nkPeerClient& client, std::int32_t width, std::int32_t height, double framesPerSecond) {
  char rate[48] = "";
  // A rate of 0 means not measured yet and leaves the text out of the title.
  if (framesPerSecond > 0) std::snprintf(rate, sizeof rate, ", %.1f frames/s", framesPerSecond);
  return "nkpipe watch: " + client.pipeName() + ": " + std::to_string(width) + "x" + std::to_string(height) + rate +
         (client.offersSharedFrames() ? ", shared frames" : ", through the queues");
}

// A frame that cannot be saved is reported, and the window stays.
void save(const std::string& path, const std::vector<std::uint8_t>& pixels, nkFrameSize size,
          const std::function<void(const std::string&)>& status) {
  try {
    const std::vector<std::uint8_t> png = nkEncodePng(pixels.data(), size.width, size.height);
    // Names the tool makes itself in the user's directory: nothing there is waited for but
    // a FIFO the user made under such a name.
    nkOutputFile file(path, std::chrono::milliseconds(0));
    file.write(png.data(), png.size());
    file.commit();
    status("saved " + path + ": " + std::to_string(size.width) + "x" + std::to_string(size.height) + " RGBA PNG");
  } catch (const std::runtime_error& error) {
    status(std::string("nkpipe: ") + error.what());
  }
}

}  // namespace

void nkWatchFrames(nkPeerClient& client, const std::string& saveDirectory,
                   const std::function<void(const std::string&)>& status) {
  nkWatchWindow window("nkpipe watch: " + client.pipeName());
  std::vector<std::uint8_t> pixels;
  // The client calls this once it knows the frame's size. The pointer is taken after the resize,
  // which may move the storage, and holds until the next frame's resize.
  auto bufferFor = [&pixels](std::int32_t width, std::int32_t height) {
    pixels.resize(nkFrameBytes(width, height).value());
    return pixels.data();
  };
  nkFrameSize shown;
  unsigned long framesShown = 0;
  unsigned long framesAtMark = 0;
  Clock::time_point mark = Clock::now();
  // A frame more often than the display refreshes would never be seen.
  const Clock::duration interval = window.refreshInterval();
  // Due at once, so the first frame is fetched without waiting a refresh.
  Clock::time_point due = mark;
  for (;;) {
    const nkWatchWindow::Request request = window.nextRequest(due);
    if (request == nkWatchWindow::Request::Close) return;
    // Before the first frame there are no pixels to encode. The number counts frames shown in this
    // run, so saving the same frame twice uses the same name.
    if (request == nkWatchWindow::Request::Save && framesShown > 0)
      save(saveDirectory + "/" + client.pipeName() + "-" + std::to_string(framesShown) + ".png", pixels, shown, status);
    // After a save the loop waits again for the same due time, so key presses do not bring a fetch
    // forward.
    if (request != nkWatchWindow::Request::None) continue;
    // With a 16 ms interval, a frame due at 100 and begun at 103 puts the next at 116, so small
    // delays do not add up. One begun at 150 makes the next due at 150, not 116, so missed frames
    // are not made up in a burst.
    due = std::max(due + interval, Clock::now());
    const nkFrameSize size = client.fetchFrameInto(bufferFor);
    window.show(pixels.data(), size.width, size.height);
    ++framesShown;
    const Clock::time_point now = Clock::now();
    const bool resized = size.width != shown.width || size.height != shown.height;
    shown = size;
    if (resized) {
      window.setTitle(titleOf(client, size.width, size.height, 0));
      // A new size restarts the measurement, and the title shows no rate until the next interval
      // has passed.
      mark = now;
      framesAtMark = framesShown;
    } else if (now - mark >= kRateInterval) {
      const double seconds = std::chrono::duration<double>(now - mark).count();
      // 30 frames since the mark in 0.5 seconds give 60.0 frames/s.
      window.setTitle(titleOf(client, size.width, size.height, (framesShown - framesAtMark) / seconds));
      mark = now;
      framesAtMark = framesShown;
    }
  }
}
