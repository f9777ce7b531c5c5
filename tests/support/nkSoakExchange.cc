/*
 * Plays the peer against a running host for a set time: it sends requests drawn at random, mirrors
 * in a model what each script should change, and checks each query's answer and each frame against
 * that model. nkRunSoakExchange() first resets the host so that it and the model begin alike, then
 * steps until the time is up or the host is gone, reading the host's memory on the way.
 * nkSoakReport() makes text of the result.
 */
#include "nkSoakExchange.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <vector>

#include <nkpipe/nkPeerClient.h>

#include "nkBenchReport.h"
#include "nkBenchScripts.h"
#include "nkHostStandIn.h"
#include "nkPipeProtocol.h"

using nkpipe::nkFrame;
using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;

namespace {

using Clock = std::chrono::steady_clock;

struct Size {
  std::int32_t width;
  std::int32_t height;
};

// Small and odd sizes often, large ones now and then.
const Size kSizes[] = {{640, 480}, {333, 77}, {1, 1}, {0, 0}, {0, 480}, {64, 64}, {1920, 1080}, {3840, 2160}};
// Matched to kSizes by position, so both need the same length: a weight too many could pick an
// index past the sizes. The weights add up to 36, so 640x480 comes up about 8 times in 36 and
// 3840x2160 once.
const unsigned kSizeWeights[] = {8, 8, 4, 2, 2, 8, 3, 1};

// What the host's stand-in kernel must hold after the scripts sent so far.
struct HostModel {
  // These defaults must agree with the state that reset() scripts into the host.
  bool sceneLoaded = false;
  bool running = false;
  Size size{640, 480};
  std::uint64_t phase = 0;
};

// The peer's side of a soak: draws requests, keeps the model of the host's state
// and counts what it sent and what came back wrong. Borrows the client.
class nkSoak {
 public:
  // With the same standard library, the same seed draws the same requests again; the time only
  // decides how many of them are sent.
  nkSoak(nkPeerClient& peer, std::uint64_t seed) : peer(peer), random(seed) {}
  nkSoak(const nkSoak&) = delete;
  nkSoak& operator=(const nkSoak&) = delete;
  ~nkSoak() = default;

  // Runs outside step() and its catch, so a peer error here ends the whole soak with an exception.
  void reset() {
    peer.runPython(nkBenchScripts::clearScene() + "; " + "nkhost.stop_controller(); nkhost.set_frame_size(640, 480); " +
                   "nkhost.set_frame_phase(0)");
    model = HostModel{};
    count(kPythonKey);
  }

  // One request of a kind drawn at random, its reply checked.
  void step() {
    // 0 to 29 sends a script, 30 to 49 asks for the scene, 50 to 69 asks whether it runs, and 70
    // to 99 renders a frame.
    const unsigned kind = std::uniform_int_distribution<unsigned>(0, 99)(random);
    try {
      if (kind < 30)
        script();
      else if (kind < 50)
        check(kHasSceneKey, peer.hasScene(), model.sceneLoaded);
      else if (kind < 70)
        check(kIsRunningKey, peer.isRunning(), model.running);
      else
        frame();
    } catch (const nkPeerError& error) {
      fail(std::string("request failed: ") + error.what());
      // Only a lost host ends the soak; after any other peer error the next step goes on. The
      // request that threw is not in the counts, as counting follows the reply.
      if (error.kind() == nkPeerError::Kind::HostGone) hostGone = true;
    }
  }

  // True once every kind and every frame size has been served at least once.
  bool warmedUp() const {
    // reset() has already counted a script, so in practice the two queries and the sizes decide.
    if (!counts.count(kHasSceneKey) || !counts.count(kIsRunningKey) || !counts.count(kPythonKey)) return false;
    return std::all_of(std::begin(kSizes), std::end(kSizes), [this](const Size& size) {
      // The key must be spelled as frame() counts it. A size drawn by a script but replaced before
      // a frame was rendered is still missing here.
      return counts.count("renderImage " + sizeText(size)) != 0;
    });
  }

  bool hostIsGone() const { return hostGone; }
  std::uint64_t failures() const { return failureCount; }
  std::uint64_t frameBytes() const { return bytes; }

  const std::map<std::string, std::uint64_t>& requestCounts() const { return counts; }

 private:
  static std::string sizeText(const Size& size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
  }

  void count(const std::string& kind) { ++counts[kind]; }

  void fail(const std::string& what) {
    // Only the printing stops after ten; the count goes on.
    if (++failureCount <= 10) std::fprintf(stderr, "soak: %s\n", what.c_str());
  }

  void check(const std::string& kind, bool answer, bool expected) {
    count(kind);
    if (answer != expected)
      fail(kind + " answered " + nkYesNoValue(answer) + ", expected " + nkYesNoValue(expected));
  }

  void script() {
    std::string text;
    switch (std::uniform_int_distribution<int>(0, 6)(random)) {
      case 0:
        text = nkBenchScripts::loadScene();
        model.sceneLoaded = true;
        break;
      case 1:
        text = nkBenchScripts::clearScene();
        model.sceneLoaded = false;
        break;
      case 2:
        text = nkBenchScripts::startController();
        model.running = true;
        break;
      case 3:
        text = nkBenchScripts::stopController();
        model.running = false;
        break;
      case 4: {
        // Gives an index from 0 to 7, drawn by weight.
        std::discrete_distribution<std::size_t> pick(std::begin(kSizeWeights), std::end(kSizeWeights));
        model.size = kSizes[pick(random)];
        text = nkBenchScripts::setFrameSize(model.size.width, model.size.height);
        break;
      }
      case 5:
        model.phase = std::uniform_int_distribution<std::uint64_t>(0, 1u << 20)(random);
        text = nkBenchScripts::setFramePhase(model.phase);
        break;
      default:
        // A script of several chunks: a long comment before a statement.
        model.sceneLoaded = !model.sceneLoaded;
        // The line break ends the comment; without it the statement after it would be part of the
        // comment and not run.
        text = "# " + std::string(std::uniform_int_distribution<std::size_t>(4000, 20000)(random), 'x') + "\n" +
               (model.sceneLoaded ? nkBenchScripts::loadScene() : nkBenchScripts::clearScene());
        break;
    }
    peer.runPython(text);
    count(kPythonKey);
  }

  void frame() {
    const nkFrame got = peer.renderImage();
    const Size size = model.size;
    count("renderImage " + sizeText(size));
    if (got.width != size.width || got.height != size.height) {
      fail("renderImage gave " + std::to_string(got.width) + "x" + std::to_string(got.height) + ", expected " +
           sizeText(size));
      // Not compared further: `expected` takes its length from the frame received, while
      // fillFrame() draws the model's size.
      return;
    }
    // A member, so that its memory is used again from frame to frame.
    expected.assign(got.pixels.size(), 0);
    // Drawn before the phase moves on: a running host at phase 7 sends the frame of 7, and the
    // model then expects 8.
    nkHostStandIn::fillFrame(expected.data(), size.width, size.height, model.phase);
    // The stand-in advances the phase only when it drew something.
    if (model.running && size.width > 0 && size.height > 0) ++model.phase;
    bytes += got.pixels.size();
    if (got.pixels != expected) fail("renderImage " + sizeText(size) + ": the pixels differ from the pattern");
  }

  nkPeerClient& peer;
  std::mt19937_64 random;
  HostModel model;
  std::map<std::string, std::uint64_t> counts;
  std::vector<std::uint8_t> expected;
  std::uint64_t failureCount = 0;
  std::uint64_t bytes = 0;
  bool hostGone = false;
};

std::string describe(const nkMemoryStatus& memory) {
  return "VmRSS " + formatBytes(static_cast<double>(memory.residentBytes)) + ", VmHWM " +
         formatBytes(static_cast<double>(memory.peakBytes));
}

}  // namespace

nkSoakResult nkRunSoakExchange(const std::string& pipeName, pid_t hostPid, double seconds, std::uint64_t seed) {
  nkSoakResult result;
  // Read before the client exists, so the figure leaves out what serving this peer costs.
  result.hostAtStart = readMemoryStatus(hostPid);
  nkPeerClient peer(pipeName, std::chrono::seconds(10));
  nkSoak soak(peer, seed);
  soak.reset();
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Looked at between steps only, so the last request may end after the time. With 0 seconds just
  // the reset is sent.
  while (Clock::now() < end && !soak.hostIsGone()) {
    soak.step();
    // Taken once, right after the step that completes the warm-up. A soak too short for it leaves
    // `warmedUp` false, and the report then omits these figures.
    if (!result.warmedUp && soak.warmedUp()) {
      result.warmedUp = true;
      result.hostAfterWarmUp = readMemoryStatus(hostPid);
      result.warmUpSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
    }
  }
  result.hostAtEnd = readMemoryStatus(hostPid);
  result.counts = soak.requestCounts();
  result.failures = soak.failures();
  result.frameBytes = soak.frameBytes();
  result.hostGone = soak.hostIsGone();
  return result;
}

std::string nkSoakReport(const nkSoakResult& result) {
  std::uint64_t total = 0;
  for (const auto& [kind, n] : result.counts) total += n;
  char line[256];
  std::string text;
  std::snprintf(line, sizeof line, "soak: %" PRIu64 " requests, %" PRIu64 " frame bytes checked, %" PRIu64 " failures\n",
                total, result.frameBytes, result.failures);
  text += line;
  for (const auto& [kind, n] : result.counts) {
    std::snprintf(line, sizeof line, "  %-24s %" PRIu64 "\n", kind.c_str(), n);
    text += line;
  }
  text += "host memory at start:           " + describe(result.hostAtStart) + "\n";
  if (result.warmedUp) {
    std::snprintf(line, sizeof line, " (at %.1f s)\n", result.warmUpSeconds);
    // `line` still holds the time written just above.
    text += "host memory after warm-up:      " + describe(result.hostAfterWarmUp) + line;
  }
  text += "host memory at end:             " + describe(result.hostAtEnd) + "\n";
  if (result.warmedUp)
    text += "host VmRSS change after warm-up: " +
            formatBytes(static_cast<double>(result.hostAtEnd.residentBytes) -
                        static_cast<double>(result.hostAfterWarmUp.residentBytes)) +
            "\n";
  return text;
}
