/*
 * Times shared-memory frames from one benchmark host for two peers that hold its pipe in turn.
 * takeTurn() does the switching: the side that holds the pipe lets go before the other attaches,
 * and `turn` records the holder. Both timing methods call it first, so they may run in either
 * order. setFrameSize() must come before them, because width and height start at 0 and the frames
 * are asked for or checked against them.
 */
#include "nkSharedFrameRows.h"

#include <chrono>
#include <stdexcept>

#include "nkBenchHost.h"
#include "nkBenchScripts.h"

using nkpipe::nkFrameView;
using nkpipe::nkPeerClient;

namespace {

constexpr std::size_t kPageBytes = 4096;
const char* const kPython = "/usr/bin/python3";

// What keeps the compiler from dropping the reads.
volatile std::uint8_t sink;

// Reads one byte per page: a 1920x1080x4 frame of 8,294,400 bytes takes 2,025 reads.
void readEveryPage(const nkFrameView& view) {
  std::uint8_t sum = 0;
  for (std::size_t offset = 0; offset < view.byteCount(); offset += kPageBytes) sum += view.pixels()[offset];
  sink = sum;
}

// A batch as a peer loops: sharedFrame(2) keeps the next request in flight, and
// the last frame is taken with 1, so nothing is left owed when the batch ends.
template <class TakeFrame>
double perFrame(int batch, TakeFrame take) {
  const auto start = std::chrono::steady_clock::now();
  // A batch of 3 passes 2, 2, 1. The division below needs a batch of at least 1.
  for (int i = 0; i < batch; ++i) take(i + 1 < batch ? 2u : 1u);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / batch;
}

}  // namespace

nkSharedFrameRows::nkSharedFrameRows(const std::string& baseName, const std::string& pythonPath,
                                     const std::string& pythonPeer)
    : pipeName(baseName + "-shared"), host(nkBenchHost::start(pipeName)) {
  cppPeer = std::make_unique<nkPeerClient>(pipeName, std::chrono::seconds(30));
  if (!cppPeer->offersSharedFrames()) throw std::runtime_error("the benchmark host offers no shared frames");
  // Without a path `python` stays null, so callers must check hasPython() before asking for the
  // Python row.
  if (pythonPath.empty()) return;
  // Started while the C++ peer still holds the pipe; it attaches only when takeTurn() tells it to.
  python = std::make_unique<nkChildProcess>(std::vector<std::string>{kPython, pythonPeer, pipeName},
                                            nkChildProcess::Options{"", "", {"PYTHONPATH=" + pythonPath}, 0});
  std::string line;
  if (!python->answerStartingWith("ready", line))
    throw std::runtime_error("the Python peer did not start (" + python->wait().text() + ")");
}

// Members are destroyed in reverse order of declaration, so both peers go before the host they
// talk to.
nkSharedFrameRows::~nkSharedFrameRows() = default;

void nkSharedFrameRows::setFrameSize(std::int32_t newWidth, std::int32_t newHeight) {
  width = newWidth;
  height = newHeight;
  const std::string script = nkBenchScripts::setFrameSize(width, height);
  if (turn == Turn::Cpp) cppPeer->runPython(script);
  else python->tell("script " + script);
  // The first frame of a new size makes the host's new segment and maps it: a cost of
  // the size change, which the timed batches leave out.
  takeTurn(turn);
}

void nkSharedFrameRows::takeTurn(Turn next) {
  if (next != turn) {
    if (next == Turn::Python) {
      // The C++ peer has to be gone before the Python one attaches, as the pipe has one peer side.
      cppPeer.reset();
      if (python->ask("attach") != "attached") throw std::runtime_error("the Python peer could not attach");
    } else {
      if (python->ask("detach") != "detached") throw std::runtime_error("the Python peer could not detach");
      cppPeer = std::make_unique<nkPeerClient>(pipeName, std::chrono::seconds(30));
    }
    turn = next;
  }
  if (turn == Turn::Cpp) readEveryPage(cppPeer->sharedFrame(1));
  else pythonBatchSeconds(1);
}

double nkSharedFrameRows::pythonBatchSeconds(int batch) {
  std::string line;
  python->tell("frames " + std::to_string(batch) + " " + std::to_string(width) + " " + std::to_string(height));
  if (!python->answerStartingWith("seconds ", line)) throw std::runtime_error("the Python peer is gone");
  // Tested before the number is parsed, since an error line starts with "seconds " too. The error
  // prefix is 14 characters long and the plain one 8, so "seconds 0.25" yields 0.25 for the whole
  // batch.
  if (line.compare(0, 14, "seconds error ") == 0) throw std::runtime_error("the Python peer: " + line.substr(14));
  return std::stod(line.substr(8));
}

double nkSharedFrameRows::cppSecondsPerFrame(int batch) {
  takeTurn(Turn::Cpp);
  return perFrame(batch, [&](unsigned inFlight) {
    // The view lives for one iteration, so it is released before the next is taken.
    const nkFrameView view = cppPeer->sharedFrame(inFlight);
    if (view.width() != width || view.height() != height) throw std::runtime_error("a shared frame of the wrong size");
    readEveryPage(view);
  });
}

double nkSharedFrameRows::pythonSecondsPerFrame(int batch) {
  takeTurn(Turn::Python);
  return pythonBatchSeconds(batch) / batch;
}
