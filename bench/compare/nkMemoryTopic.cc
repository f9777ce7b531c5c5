// Peak resident memory of a host and a peer, each a fresh process, while 4K frames
// pass between them, against the frame's own size (or, for shared frames, the
// host's slots). Each side's idle size is taken once its pipe is open and before
// the first frame. A second pair starts with a smaller frame, as a host whose window
// grows does; a third takes its frames lent in shared memory.
#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#include "nkChildProcess.h"
#include "nkBenchHost.h"
#include "nkBenchMemory.h"
#include "nkBenchScripts.h"
#include "nkBenchTopics.h"
#include "nkPipeProtocol.h"
#include <nkpipe/nkPeerClient.h>

using nkpipe::nkFrame;
using nkpipe::nkFrameView;
using nkpipe::nkPeerClient;

namespace {

constexpr std::int32_t kWidth = 3840;
constexpr std::int32_t kHeight = 2160;
// 2 x 1024 x 1024 = 2,097,152 bytes, the growth a side may show beyond the frame or slots it has
// to hold.
constexpr std::uint64_t kAllowance = 2u * 1024u * 1024u;

// One process's memory at two moments. Growth is taken from idle.residentBytes to after.peakBytes,
// so a short peak between the two readings still counts.
struct SideMemory {
  nkMemoryStatus idle;
  nkMemoryStatus after;
};

// Multiplied by the frame size to give the base that the shared rows are held against.
constexpr std::uint64_t kSharedSlots = 3;
constexpr std::size_t kPageBytes = 4096;
// What keeps the compiler from dropping the shared peer's reads.
volatile std::uint8_t sink;

void printRow(const std::string& side, const SideMemory& memory, std::uint64_t frameBytes) {
  // The subtraction is done in double because the fields are unsigned and a difference below zero
  // would wrap. The same goes for the "minus frame(s)" column, which is negative when a side grows
  // by less than frameBytes.
  const double growth = static_cast<double>(memory.after.peakBytes) - static_cast<double>(memory.idle.residentBytes);
  std::printf("| %-34s | %12s | %12s | %12s | %14s | %14s | %12s |\n", side.c_str(),
              formatBytes(static_cast<double>(memory.idle.residentBytes)).c_str(),
              formatBytes(static_cast<double>(memory.idle.peakBytes)).c_str(),
              formatBytes(static_cast<double>(memory.after.peakBytes)).c_str(), formatBytes(growth).c_str(),
              formatBytes(growth - static_cast<double>(frameBytes)).c_str(),
              formatBytes(static_cast<double>(memory.after.residentBytes)).c_str());
}

}  // namespace

// measure() passes this name on the peer's command line and runMemoryPeer() compares against it,
// so both ends of the argument stay in step as long as they go through here.
const char* nkMemoryPeerModeName(nkMemoryPeerMode mode) {
  switch (mode) {
    case nkMemoryPeerMode::Queue: return "queue";
    case nkMemoryPeerMode::QueueGrowing: return "queue-growing";
    case nkMemoryPeerMode::Shared: return "shared";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// The peer process's whole run: attach, read idle memory, take the frames, read memory again and
// print one line for measure() to parse. A frame of the wrong size throws, since its memory would
// say nothing about the size asked for.
int runMemoryPeer(const std::string& pipeName, std::int32_t width, std::int32_t height, int frames,
                  const std::string& modeName) {
  // A name that matches neither of the two tested modes falls back to Queue without an error.
  const nkMemoryPeerMode mode = modeName == nkMemoryPeerModeName(nkMemoryPeerMode::Shared) ? nkMemoryPeerMode::Shared
                                : modeName == nkMemoryPeerModeName(nkMemoryPeerMode::QueueGrowing)
                                    ? nkMemoryPeerMode::QueueGrowing
                                    : nkMemoryPeerMode::Queue;
  nkPeerClient peer(pipeName);
  // One reply first, so that the idle size includes a pipe that has worked.
  peer.hasScene();
  const nkMemoryStatus idle = readMemoryStatus();
  auto frameOf = [&peer, mode](std::int32_t w, std::int32_t h) {
    peer.runPython(nkBenchScripts::setFrameSize(w, h));
    if (mode == nkMemoryPeerMode::Shared) {
      const nkFrameView view = peer.sharedFrame();
      if (view.width() != w || view.height() != h) throw std::runtime_error("a shared frame of the wrong size");
      std::uint8_t sum = 0;
      // Mapped pages count as resident only once touched, so one byte of each is read. A
      // 3840x2160x4 frame is 33,177,600 bytes, which makes 8,100 reads at 4,096-byte steps. The
      // sum wraps at 256, which doesn't matter because only the reading counts.
      for (std::size_t offset = 0; offset < view.byteCount(); offset += kPageBytes) sum += view.pixels()[offset];
      sink = sum;
      return;
    }
    // The frame is local to the call, so it is destroyed before the next one is requested and the
    // loop never holds two.
    const nkFrame frame = peer.renderImage();
    if (frame.width != w || frame.height != h) throw std::runtime_error("a frame of the wrong size");
  };
  // One extra frame at half of each side, 1920x1080 for a 3840x2160 run, which comes on top of the
  // `frames` full-size ones.
  if (mode == nkMemoryPeerMode::QueueGrowing) frameOf(width / 2, height / 2);
  for (int i = 0; i < frames; ++i) frameOf(width, height);
  const nkMemoryStatus after = readMemoryStatus();
  // measure() reads these by position: idle resident, idle peak, resident after, peak after. A
  // change of order or prefix has to be made in both places.
  std::printf("peer %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", idle.residentBytes, idle.peakBytes,
              after.residentBytes, after.peakBytes);
  std::fflush(stdout);
  return 0;
}

namespace {

struct Scenario {
  SideMemory host;
  SideMemory peer;
};

// A fresh host and a fresh peer; the host's memory is read from outside.
Scenario measure(const std::string& name, int frames, nkMemoryPeerMode mode) {
  Scenario scenario;
  auto host = nkBenchHost::start(name);
  // Read before the peer is started, so no request has reached the host yet.
  scenario.host.idle = readMemoryStatus(host->pid());
  {
    // The arguments after the role follow runMemoryPeer()'s parameters: pipe name, width, height,
    // frame count, mode name.
    nkChildProcess peer(std::vector<std::string>{nkBenchHost::selfPath(), "--role", "memory-peer", name,
                                                 std::to_string(kWidth), std::to_string(kHeight),
                                                 std::to_string(frames), nkMemoryPeerModeName(mode)});
    std::string line;
    unsigned long long values[4] = {};
    // All four numbers must convert. A missing or short line throws with the peer's way of ending
    // in the message.
    if (!peer.answerStartingWith("peer ", line) ||
        std::sscanf(line.c_str(), "peer %llu %llu %llu %llu", &values[0], &values[1], &values[2], &values[3]) != 4)
      throw std::runtime_error("the memory peer reported nothing (" + peer.wait().text() + ")");
    scenario.peer.idle = {values[0], values[1]};
    scenario.peer.after = {values[2], values[3]};
    // A good line is not enough: the peer could still fail after printing it, so its exit code is
    // checked as well.
    const nkChildEnd peerEnd = peer.wait();
    if (peerEnd.exitCode() != 0) throw std::runtime_error("the memory peer failed (" + peerEnd.text() + ")");
  }
  // Has to be read before the host is ended, because a process's memory figures go away with it.
  scenario.host.after = readMemoryStatus(host->pid());
  // The host must report exit code 0 after SIGTERM, or the scenario's figures are dropped with a
  // throw.
  if (host->kill(SIGTERM).exitCode() != 0) throw std::runtime_error("the memory host failed");
  return scenario;
}

}  // namespace

void runMemoryTopic(const nkBenchOptions& options, nkBenchReport& report) {
  const std::uint64_t frameBytes = *nkFrameBytes(kWidth, kHeight);
  // Each scenario has a pipe of its own, and measure() ends its host before the next one starts.
  const nkBenchPipe directPipe("memory");
  const nkBenchPipe growingPipe("memory-growing");
  const nkBenchPipe sharedPipe("memory-shared");
  const Scenario direct = measure(directPipe.name(), options.memoryFrames, nkMemoryPeerMode::Queue);
  const Scenario growing = measure(growingPipe.name(), options.memoryFrames, nkMemoryPeerMode::QueueGrowing);
  const Scenario shared = measure(sharedPipe.name(), options.memoryFrames, nkMemoryPeerMode::Shared);
  // 3 x 33,177,600 = 99,532,800 bytes, about 94.9 MiB.
  const std::uint64_t slotBytes = kSharedSlots * frameBytes;

  std::printf("\n### Memory: %d frames of %dx%dx4 (%s), host and peer each a fresh process\n\n", options.memoryFrames,
              kWidth, kHeight, formatBytes(static_cast<double>(frameBytes)).c_str());
  std::printf("| %-34s | %12s | %12s | %12s | %14s | %14s | %12s |\n", "side", "idle VmRSS", "idle VmHWM",
              "peak VmHWM", "peak - idle", "minus frame(s)", "VmRSS after");
  std::printf("|%s|-------------:|-------------:|-------------:|---------------:|---------------:|-------------:|\n",
              std::string(36, '-').c_str());
  printRow("host, 4K from the first frame", direct.host, frameBytes);
  printRow("peer, 4K from the first frame", direct.peer, frameBytes);
  printRow("host, one 1920x1080 frame, then 4K", growing.host, frameBytes);
  printRow("peer, one 1920x1080 frame, then 4K", growing.peer, frameBytes);
  printRow("host, 4K shared frames", shared.host, slotBytes);
  printRow("peer, 4K shared frames", shared.peer, slotBytes);
  std::printf("\nIdle: the pipe open, before the first frame. The host's VmRSS after stays up by design: it keeps\n"
              "its frame buffer for the next request. Shared frames: \"minus frame(s)\" takes off the host's %d\n"
              "slots, which both sides map and the peer reads a byte per page of.\n",
              static_cast<int>(kSharedSlots));
  std::fflush(stdout);

  // Holds one side's growth to base plus allowance: 33,177,600 + 2,097,152 = 35,274,752 bytes for
  // a queue frame. The text shown has the base taken off, so it gives only what was used beyond
  // it.
  auto goal = [&](const std::string& side, const SideMemory& memory, std::uint64_t base, const std::string& baseName) {
    const double growth = static_cast<double>(memory.after.peakBytes) - static_cast<double>(memory.idle.residentBytes);
    report.goals().atMost("peak memory of the " + side + " <= " + baseName + " + 2 MiB over idle", growth,
                 static_cast<double>(base + kAllowance),
                 baseName + " + " + formatBytes(growth - static_cast<double>(base)));
  };
  goal("host (4K)", direct.host, frameBytes, "frame");
  goal("peer (4K)", direct.peer, frameBytes, "frame");
  // The growing pair gets no extra room for its first frame. A 1080p buffer of 8,294,400 bytes
  // kept beside the 4K one would already be over the 2 MiB allowance.
  goal("host (1080p, then 4K)", growing.host, frameBytes, "frame");
  goal("peer (1080p, then 4K)", growing.peer, frameBytes, "frame");
  goal("host (4K shared frames)", shared.host, slotBytes, "slots");
  goal("peer (4K shared frames)", shared.peer, slotBytes, "slots");
}
