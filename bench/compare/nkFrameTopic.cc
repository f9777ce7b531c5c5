// A frame, request to last byte held by the peer, at three sizes: the physical
// floor (memcpy), what a user might pick instead (a Unix socket), the design's
// ceiling (the raw queues moving the same chunks) and the whole module path.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "nkBenchHost.h"
#include "nkBenchScripts.h"
#include "nkBenchServers.h"
#include "nkBenchTopics.h"
#include "nkBusyLoad.h"
#include "nkHostStandIn.h"
#include "nkSharedFrameRows.h"
#include "nkMessagePipe.h"
#include "nkPipeProtocol.h"

namespace {

// The two flags choose which shared-frame goals addSharedFrameGoals records for a size; the rows
// themselves are measured at all sizes.
struct FrameSize {
  std::int32_t width;
  std::int32_t height;
  const char* name;
  bool sharedToCaptureGoal;
  bool sharedToQueueGoal;
};

// The order matters: the last entry must be the largest, because runFrameTopic sizes its buffers
// by it, and the scaling table takes index 1 as 1080p and index 2 as 4K.
constexpr FrameSize kSizes[] = {
    {1280, 720, "720p", false, false}, {1920, 1080, "1080p", true, true}, {3840, 2160, "4K", true, false}};
constexpr std::size_t kBytesPerPixel = 4;

// These labels are also keys: a row is added under its label and later found by the same string
// for ratios, medians and the scaling table. Two leading spaces mark a row that belongs to the one
// above it.
const std::string kMemcpy = "memcpy of the frame (floor)";
const std::string kCapture = "stand-in capture alone (the host's pattern fill)";
const std::string kFastCapture = "  the same pattern, filled a word per pixel";
const std::string kSocket = "Unix socket, request + reply";
const std::string kModule = "module: renderImage -> update -> peer holds it";
const std::string kModuleRequestToInfo = "  of which request -> imageInfo (host captures)";
const std::string kShared = "shared frame, C++ peer, two in flight";
const std::string kSharedPython = "shared frame, Python peer, two in flight";
// Frames per sample of the shared rows, whose requests overlap: enough that a sample
// is milliseconds long, like the queue rows', and a turn's first frames weigh little.
constexpr int kSharedBatch = 64;
const std::string kModuleInfoToLastByte = "  of which imageInfo -> last byte (transfer)";

// The stand-in's frame pattern (nkHostStandIn.h) written a 32-bit word per pixel,
// which the compiler vectorises: what the capture would cost if the stand-in filled
// its frames this way. Checked byte for byte against fillFrame before it is timed.
void fillPatternByWords(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::uint64_t t) {
  // Only the low byte of t matters, since the channels wrap at 256.
  const std::uint32_t red = static_cast<std::uint8_t>(t);
  const std::uint32_t blue = static_cast<std::uint8_t>(3 * t);
  for (std::int32_t y = 0; y < height; ++y) {
    // Green and alpha do not depend on x, so they are computed once per row. With y = 200 and t =
    // 77, green is 200 + 154 = 354, which wraps to 98 (0x62), and fixed is 0xff006200.
    const std::uint32_t fixed = static_cast<std::uint32_t>(static_cast<std::uint8_t>(static_cast<std::uint64_t>(y) + 2 * t)) << 8 |
                                0xff000000u;
    std::uint8_t* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * kBytesPerPixel;
    for (std::int32_t x = 0; x < width; ++x) {
      // Red sits in the lowest byte and blue in the third; the masks wrap each sum and keep a
      // carry out of the neighbouring channel. For x = 5, y = 3, t = 1, red is 6, green 5 and blue
      // (5 ^ 3) + 3 = 9, so the pixel is 0xff090506, stored on a little-endian machine as 06 05 09
      // ff.
      const std::uint32_t pixel = ((static_cast<std::uint32_t>(x) + red) & 0xff) |
                                  ((static_cast<std::uint32_t>(x ^ y) + blue) & 0xff) << 16 | fixed;
      // memcpy writes the word into a byte buffer without alignment or aliasing trouble, and
      // compilers turn a fixed four-byte copy into a plain store.
      std::memcpy(row + static_cast<std::size_t>(x) * kBytesPerPixel, &pixel, sizeof pixel);
    }
  }
}

// Both sides are longer than 256, so x and y wrap inside the test frame. Phase 300 makes t itself
// wrap: red then starts at 300 - 256 = 44.
void checkPatternByWords() {
  constexpr std::int32_t kWidth = 300;
  constexpr std::int32_t kHeight = 270;
  std::vector<std::uint8_t> expected(kWidth * kHeight * kBytesPerPixel);
  std::vector<std::uint8_t> got(expected.size());
  for (std::uint64_t phase : {0u, 1u, 77u, 300u}) {
    nkHostStandIn::fillFrame(expected.data(), kWidth, kHeight, phase);
    fillPatternByWords(got.data(), kWidth, kHeight, phase);
    if (got != expected) throw std::runtime_error("the word-per-pixel fill draws another pattern");
  }
}

// The factors are widened before they are multiplied, so the product is formed in size_t; a 4K
// frame gives 33177600 bytes.
std::size_t frameBytes(const FrameSize& size) {
  return static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) * kBytesPerPixel;
}

// Both parts are in seconds and share the clock reading between them, so their sum is the whole
// frame with no gap.
struct ModuleTimes {
  double requestToInfo;
  double infoToLastByte;
};

// The peer's side of one frame, in the transport's receive-into-buffer form:
// "renderImage" out, "imageInfo" back, then "image" straight into `into`.
ModuleTimes moduleFrame(nkMessagePipe& peer, const FrameSize& size, std::size_t bytes, std::uint8_t* into) {
  using Clock = std::chrono::steady_clock;
  // Built before the clock starts, so that formatting the text is not measured.
  const std::string expectedInfo = nkFrameSizeText({size.width, size.height});
  std::string key;
  std::string value;
  const auto start = Clock::now();
  nkPipeMessage request(kRenderImageKey, "");
  bool answered = peer.send(request, 0);
  {
    nkPipeMessage info = nkPipeMessage::intoStrings(key, value);
    // If the send failed, receive is not called; key and value stay empty, and the check below
    // throws.
    answered = answered && peer.receive(info, 0);
  }
  // Read before the answer is checked, so the short comparison counts towards the transfer part.
  const auto infoArrived = Clock::now();
  // The size must be confirmed before the frame is received, because the buffer handed over next
  // is given exactly the byte count of the expected size.
  if (!answered || key != kImageInfoKey || value != expectedInfo)
    throw std::runtime_error("the host answered renderImage with " + key + " " + value + ", not " + expectedInfo);
  nkPipeMessage image = nkPipeMessage::intoBuffer(key, into, bytes);
  if (!peer.receive(image, 0) || key != kImageKey)
    throw std::runtime_error("the frame of " + expectedInfo + " was lost");
  const auto end = Clock::now();
  return {std::chrono::duration<double>(infoArrived - start).count(),
          std::chrono::duration<double>(end - infoArrived).count()};
}

// Sends the script and waits for no reply. A size that did not take effect shows up in
// moduleFrame, which compares the size in imageInfo with the expected one and throws.
void setHostFrameSize(nkMessagePipe& peer, const FrameSize& size) {
  nkPipeMessage script(kPythonKey, nkBenchScripts::setFrameSize(size.width, size.height));
  if (!peer.send(script, 0)) throw std::runtime_error("the host of " + peer.name() + " is gone");
}

std::string formatRatio(double ratio, const std::string& unit) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f%s", ratio, unit.c_str());
  return text;
}

// The goals of a spare machine, and the looser ones beside busy processes, where every
// process of the run has a share of the cores only: the module's frame against the
// raw queue, a shared frame against the capture alone.
struct FrameLimits {
  double toRawQueue;
  double sharedToCapture;
  std::string beside;  // how the goals name the load, empty on a spare machine
};

// A null busy pointer means a spare machine. With three busy processes the limits are 1.3 and 1.5,
// and the goal names gain " beside 3 busy", which keeps them apart from the strict goals.
FrameLimits frameLimits(const nkBenchOptions& options) {
  if (!options.busy) return {1.10, 1.3, ""};
  return {1.3, 1.5, " beside " + std::to_string(options.busy->processes()) + " busy"};
}

// %g drops trailing zeros, so the limit 1.10 appears in the goal's name as "1.1x".
std::string limitText(double limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%gx", limit);
  return text;
}

// Shared frames against the capture alone (1080p and 4K), the queue path (1080p) and
// from Python against C++ (every size).
void addSharedFrameGoals(nkBenchGoals& goals, const nkBenchTable& table, const FrameSize& size,
                         const FrameLimits& limits) {
  const std::string at = std::string(" ") + size.name;
  if (size.sharedToCaptureGoal) {
    const double toCapture = table.ratio(kShared, kCapture);
    goals.atMost("shared frame" + at + limits.beside + " <= " + limitText(limits.sharedToCapture) + " capture alone",
                 toCapture, limits.sharedToCapture, formatRatio(toCapture, "x capture"));
  }
  if (size.sharedToQueueGoal) {
    // The ratio is shared time over queue time, so "at least 4x faster" becomes at most 0.25. A
    // ratio of 0.2 meets the goal and is shown inverted, as 5.00x faster.
    const double toQueue = table.ratio(kShared, kModule);
    goals.atMost("shared frame" + at + " >= 4x faster than the queue path", toQueue, 0.25,
                 formatRatio(1 / toQueue, "x faster"));
  }
  // The Python row is added only if hasPython() says so; without it there is nothing to compare
  // and no goal is recorded.
  if (table.median(kSharedPython) > 0) {
    const double python = table.ratio(kSharedPython, kShared);
    goals.atMost("shared frame" + at + " from Python <= 1.05x C++", python, 1.05, formatRatio(python, "x C++"));
  }
}

}  // namespace

// Registers the same set of rows for the three sizes, runs one warm-up pass and then the measured
// rounds, and only afterwards builds the tables and goals. The servers and the host are locals
// that the row lambdas refer to, so they have to live until the last round is over.
void runFrameTopic(const nkBenchOptions& options, nkBenchReport& report) {
  const std::size_t maxBytes = frameBytes(kSizes[std::size(kSizes) - 1]);
  const std::size_t maxChunks = chunksFor(std::string_view(kImageKey).size(), maxBytes);
  // Every row writes into the same destination, touched beforehand.
  std::vector<std::uint8_t> source(maxBytes, 0x5a);
  // Rounded up to whole queue messages, because the raw rows are told a number of chunks and not
  // of bytes. Filling the vector also touches its pages before the first sample.
  std::vector<std::uint8_t> into(maxChunks * kQueueMessageSize, 0xa5);

  // Throws before a server or host is started if the two fills differ, as the fast capture row
  // would then time another pattern.
  checkPatternByWords();
  const nkBenchPipe pipe("frame");
  const std::string& name = pipe.name();
  // The suffix gives the raw queues a name of their own beside the module's pipe, which uses the
  // plain name.
  nkRawQueueServer raw(name + "-raw", maxChunks);
  nkSocketServer socket(maxBytes);
  auto host = nkBenchHost::start(name);
#ifdef NK_PYTHON_PACKAGE_PARENT
  // Both builds create the same object, so the code below can ask hasPython() instead of testing
  // the macro again.
  nkSharedFrameRows shared(name, NK_PYTHON_PACKAGE_PARENT, NK_SHARED_FRAME_PEER);
#else
  nkSharedFrameRows shared(name, "", "");
#endif
  nkMessagePipe peer(name);
  // The host was started first and must hold the primary side. An end that opened as primary, or
  // without a live host, would have nobody to answer its requests.
  if (!peer.open() || !peer.isSecondarySide() || peer.otherSide() != nkLiveness::Alive)
    throw std::runtime_error("the peer's end of " + name + " did not attach to its host");

  // Sized once and never grown, so the reference taken to an element in the loop below stays valid
  // while rows are added to it.
  std::vector<nkRoundRobin> perSize(std::size(kSizes));
  // The module row's two parts, per size and round.
  std::vector<std::vector<double>> requestToInfo(std::size(kSizes));
  std::vector<std::vector<double>> infoToLastByte(std::size(kSizes));
  for (std::size_t s = 0; s < std::size(kSizes); ++s) {
    const FrameSize size = kSizes[s];
    const std::size_t bytes = frameBytes(size);
    const std::size_t chunks = chunksFor(std::string_view(kImageKey).size(), bytes);
    nkRoundRobin& rows = perSize[s];
    // The lambdas run long after this pass of the loop has ended, so they copy its locals (bytes,
    // size, chunks, s) and refer only to what lives as long as the function.
    rows.row(kMemcpy, [&, bytes] { return timeOnce([&] { std::memcpy(into.data(), source.data(), bytes); }); });
    rows.row(kCapture, [&, size] {
      return timeOnce([&] { nkHostStandIn::fillFrame(into.data(), size.width, size.height, 0); });
    });
    rows.row(kFastCapture, [&, size] {
      return timeOnce([&] { fillPatternByWords(into.data(), size.width, size.height, 0); });
    });
    rows.row(kSocket, [&, bytes] { return timeOnce([&] { socket.roundTrip(bytes, into.data()); }); });
    for (const nkRawWait& wait : kRawWaits)
      rows.row(wait.label, [&, chunks, style = wait.style] {
        return timeOnce([&] { raw.roundTrip(chunks, style, into.data()); });
      });
    // Stores the two parts in the same call that returns their sum, so entry n of the part rows
    // belongs to the same frame as entry n of the whole.
    rows.row(kModule, [&, s, size, bytes] {
      const ModuleTimes times = moduleFrame(peer, size, bytes, into.data());
      requestToInfo[s].push_back(times.requestToInfo);
      infoToLastByte[s].push_back(times.infoToLastByte);
      return times.requestToInfo + times.infoToLastByte;
    });
    // One sample is a batch of 64 frames, but the value returned is the time of one frame, so it
    // compares directly with the single-frame rows.
    rows.row(kShared, [&] { return shared.cppSecondsPerFrame(kSharedBatch); });
    if (shared.hasPython()) rows.row(kSharedPython, [&] { return shared.pythonSecondsPerFrame(kSharedBatch); });
  }
  // The queue path and the shared rows are told the size separately, and both must have it before
  // the rows of that size run.
  auto setFrameSize = [&](const FrameSize& size) {
    setHostFrameSize(peer, size);
    shared.setFrameSize(size.width, size.height);
  };

  // A first pass warms every path (page faults, the host's frame buffer) and is dropped.
  for (std::size_t s = 0; s < std::size(kSizes); ++s) {
    setFrameSize(kSizes[s]);
    perSize[s].warmUp();
    // The warm-up ran the module row too, which stored its parts here. Left in place, they would
    // put these lists one entry ahead of the measured rounds.
    requestToInfo[s].clear();
    infoToLastByte[s].clear();
  }
  // Sizes alternate inside a round instead of running one after the other, so a slow change in the
  // machine's load falls on all of them, and the 4K and 1080p samples of one round lie close
  // together for the scaling ratios.
  for (int round = 0; round < options.frameRounds; ++round)
    for (std::size_t s = 0; s < std::size(kSizes); ++s) {
      setFrameSize(kSizes[s]);
      perSize[s].runRound(round);
    }

  for (std::size_t s = 0; s < std::size(kSizes); ++s) {
    const FrameSize size = kSizes[s];
    const std::size_t bytes = frameBytes(size);
    nkBenchTable table("Frame " + nkFrameSizeText({size.width, size.height}) + " (" +
                       size.name + "): " + std::to_string(bytes) + " bytes, " +
                       std::to_string(chunksFor(std::string_view(kImageKey).size(), bytes)) + " chunks, request to last byte, " +
                       std::to_string(options.frameRounds) + " rounds");
    table.parameter("width", size.width);
    table.parameter("height", size.height);
    table.parameter("pixels", static_cast<double>(size.width) * size.height);
    perSize[s].addTo(table);
    table.add(kModuleRequestToInfo, requestToInfo[s]);
    table.add(kModuleInfoToLastByte, infoToLastByte[s]);
    // Chosen from this table's own rows, so the ceiling can be a different wait style from one
    // size to the next. It has to follow addTo, which supplies the raw rows.
    const std::string ceiling = rawCeiling(table);
    table.compareWith(kMemcpy, "x memcpy");
    table.compareWith(ceiling, "x ceiling");
    table.compareWith(kCapture, "x capture");
    table.note("Ceiling: the fastest raw queue row, \"" + ceiling + "\".");
    table.note("Shared rows: time per frame over batches of " + std::to_string(kSharedBatch) +
               " frames, each view held while a byte of every page is read, then released; both peers take"
               " turns at one host, and each turn's attach and new segment come before its batch.");
    if (!shared.hasPython()) table.note("No Python row: this build has no Python module.");
    report.publish(table);
    const double ratio = table.ratio(kModule, ceiling);
    const FrameLimits limits = frameLimits(options);
    report.goals().atMost(std::string("module frame ") + size.name + limits.beside + " <= " +
                              limitText(limits.toRawQueue) + " raw queue",
                          ratio, limits.toRawQueue, formatRatio(ratio, "x raw queue"));
    addSharedFrameGoals(report.goals(), table, size, limits);
  }

  std::printf("\n### Scaling: 4K time / 1080p time of each row (4.0 is linear in pixels)\n\n");
  // The dashes cover the cell and its padding: 54 + 2 = 56 for the label, and 11 plus the colon
  // for 10 + 2.
  std::printf("| %-54s | %10s |\n|%s|%s:|\n", "row", "4K / 1080p", std::string(56, '-').c_str(),
              std::string(11, '-').c_str());
  // Returns the ratio as well as printing it, because the module row's value is needed again for
  // the goal at the end.
  auto printScaling = [](const std::string& label, const std::vector<double>& large, const std::vector<double>& small) {
    const double ratio = pairedRatio(large, small);
    std::printf("| %-54s | %10.2f |\n", label.c_str(), ratio);
    return ratio;
  };
  // Indices into kSizes: 1 is 1080p and 2 is 4K, the same ones used for the part rows below.
  const nkRoundRobin& hd = perSize[1];
  const nkRoundRobin& uhd = perSize[2];
  for (const std::string& label : {kMemcpy, kCapture, kFastCapture, kSocket}) printScaling(label, uhd.seconds(label), hd.seconds(label));
  for (const nkRawWait& wait : kRawWaits) printScaling(wait.label, uhd.seconds(wait.label), hd.seconds(wait.label));
  const double scaling = printScaling(kModule, uhd.seconds(kModule), hd.seconds(kModule));
  printScaling(kModuleRequestToInfo, requestToInfo[2], requestToInfo[1]);
  printScaling(kModuleInfoToLastByte, infoToLastByte[2], infoToLastByte[1]);
  std::fflush(stdout);
  // Four times the pixels would give 4.0 if time grew linearly, so 4.4 leaves a tenth on top.
  report.goals().atMost("module frame 4K / 1080p <= 4.4", scaling, 4.4, formatRatio(scaling, ""));
}
