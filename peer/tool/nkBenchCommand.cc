// nkpipe bench: frames per second at the host's frame size, and the spread of
// single frames' times.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nkToolCommand.h"

using nkpipe::nkFrameSize;
using nkpipe::nkFrameView;
using nkpipe::nkPeerClient;

namespace {

const nkToolCommandText kText = {
    "bench", "[--frames N] [--shared] [--json]", "measures frames per second at the host's frame size",
    "usage: nkpipe [PIPE OPTIONS] bench [--frames N] [--shared] [--json]\n"
    "Requests N frames (default 100) after one warm-up frame and prints frames per\n"
    "second and megabytes (10^6 bytes) per second at the host's frame size, the\n"
    "median (p50) and 99th percentile (p99) of the single frames' times, and what\n"
    "this process spent per frame: CPU time and wake-ups (the times it left a core,\n"
    "by itself or preempted). With --shared\n"
    "the frames are lent in shared memory, two requests in flight, each read in place\n"
    "(a host that does not offer shared frames is a usage error); otherwise they come\n"
    "through the queues. With --json, prints the same as one object. Shows progress\n"
    "on standard error when that is a terminal. A frame of another size than the\n"
    "first (another peer changed the host's frame size) ends it with exit status 1.\n"
    "Ctrl-C ends the series after the frame in progress and prints what was measured\n"
    "(exit status 130); a second Ctrl-C ends the tool at once.\n"
    "\n"
    "examples:\n"
    "  nkpipe bench\n"
    "  nkpipe bench --shared --frames 1000 --json\n"};

constexpr std::size_t kPageBytes = 4096;
// What keeps the compiler from dropping the reads.
volatile std::uint8_t sink;

// A byte of every page of the frame, as a reader of the pixels would touch them.
void touchEveryPage(const nkFrameView& view) {
  std::uint8_t sum = 0;
  for (std::size_t offset = 0; offset < view.byteCount(); offset += kPageBytes) sum += view.pixels()[offset];
  sink = sum;
}

std::string sizeText(const nkFrameSize& size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

using Clock = std::chrono::steady_clock;

// This process's CPU time (seconds) and the times it left a core, so far.
struct Usage {
  double cpuSeconds = 0;
  double switches = 0;
};

Usage usageSoFar() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec * 1e-6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

// The nearest-rank percentile of sorted, non-empty samples.
double percentile(const std::vector<double>& sorted, double fraction) {
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::min(std::max<std::size_t>(rank, 1), sorted.size()) - 1];
}

// "frame 12 of 100" rewritten in place on a terminal, a few times a second.
class Progress {
 public:
  Progress(const nkToolContext& context, long total)
      : shown(!context.quiet && ::isatty(STDERR_FILENO)), frames(total) {}
  ~Progress() {
    if (shown && drawn) std::fputs("\r\033[K", stderr);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void done(long count, Clock::time_point now) {
    if (!shown || now < next) return;
    std::fprintf(stderr, "\rframe %ld of %ld", count, frames);
    std::fflush(stderr);
    drawn = true;
    next = now + std::chrono::milliseconds(200);
  }

 private:
  const bool shown;
  const long frames;
  bool drawn = false;
  Clock::time_point next;
};

// Ctrl-C, while the object lives, ends the series rather than the tool: the frames
// measured are worth printing. The handler goes with the first Ctrl-C, so a second one
// ends the tool even in a wait that does not return.
class Interruption {
 public:
  Interruption() {
    caught = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { caught = 1; };
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous);
  }
  ~Interruption() { ::sigaction(SIGINT, &previous, nullptr); }
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  bool happened() const { return caught != 0; }

 private:
  static volatile std::sig_atomic_t caught;
  struct sigaction previous {};
};

volatile std::sig_atomic_t Interruption::caught = 0;

// How a shell reports a command that SIGINT ended.
constexpr int kInterruptedExit = 128 + SIGINT;

class BenchCommand : public nkToolCommand {
 public:
  BenchCommand() : nkToolCommand(kText) {}

  void addOptions(CLI::App& command) override {
    command.add_option("--frames", frames)->type_name("N")->check(nkWholeNumberAtLeast(1));
    command.add_flag("--shared", shared);
    command.add_flag("--json", json);
  }

  int run(const nkToolContext& context) override {
    nkPeerClient client = context.attach();
    if (shared && !client.offersSharedFrames())
      throw nkToolUsageError("bench --shared: the host of pipe " + client.pipeName() + " does not offer shared frames");
    std::vector<std::uint8_t> buffer;
    auto bufferFor = [&buffer](std::int32_t width, std::int32_t height) {
      buffer.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
      return buffer.data();
    };
    // The next request goes out before this frame is read; the last one leaves none owed.
    auto frameOnce = [&](long remaining) {
      if (!shared) return client.renderImageInto(bufferFor);
      const nkFrameView view = client.sharedFrame(remaining > 1 ? 2 : 1);
      touchEveryPage(view);
      return nkFrameSize{view.width(), view.height()};
    };
    // The first frame sizes the buffer (or maps the host's segment), so the timed ones
    // measure the pipe alone.
    const nkFrameSize size = frameOnce(1);
    std::vector<double> frameMs;
    frameMs.reserve(static_cast<std::size_t>(std::min(frames, 1L << 20)));
    const Usage before = usageSoFar();
    bool interrupted = false;
    {
      Progress progress(context, frames);
      const Interruption interruption;
      Clock::time_point before = Clock::now();
      for (long i = 0; i < frames && !interruption.happened(); ++i) {
        const nkFrameSize got = frameOnce(frames - i);
        // Another peer (on a private channel) may change the host's frame size meanwhile.
        if (got.width != size.width || got.height != size.height)
          throw nkToolFileError("bench: frame " + std::to_string(i + 1) + " is " + sizeText(got) + ", the first was " +
                                sizeText(size) + ": the host's frame size changed, and figures of one size would be false");
        const Clock::time_point after = Clock::now();
        frameMs.push_back(std::chrono::duration<double, std::milli>(after - before).count());
        progress.done(i + 1, after);
        before = after;
      }
      interrupted = interruption.happened();
    }
    const Usage after = usageSoFar();
    const auto measured = static_cast<long>(frameMs.size());
    if (interrupted) std::fprintf(stderr, "nkpipe: interrupted after %ld of %ld frames\n", measured, frames);
    if (measured > 0)
      report(size, frameMs,
             {(after.cpuSeconds - before.cpuSeconds) / measured, (after.switches - before.switches) / measured});
    return interrupted ? kInterruptedExit : kToolSuccess;
  }

 private:
  void report(const nkFrameSize& size, std::vector<double>& frameMs, const Usage& perFrame) const {
    const auto measured = static_cast<long>(frameMs.size());
    double seconds = 0;
    for (double ms : frameMs) seconds += ms / 1000;
    std::sort(frameMs.begin(), frameMs.end());
    const double p50 = percentile(frameMs, 0.5);
    const double p99 = percentile(frameMs, 0.99);
    const double framesPerSecond = measured / seconds;
    const double megabytesPerSecond = framesPerSecond * size.width * size.height * 4 / 1e6;
    if (json) {
      const nlohmann::json result = {
          {"frames", measured},
          {"width", size.width},
          {"height", size.height},
          {"seconds", seconds},
          {"framesPerSecond", framesPerSecond},
          {"megabytesPerSecond", megabytesPerSecond},
          {"frameMs", {{"p50", p50}, {"p99", p99}}},
          {"perFrame", {{"cpuMs", perFrame.cpuSeconds * 1000}, {"wakeups", perFrame.switches}}},
          {"sharedFrames", shared},
      };
      std::printf("%s\n", result.dump(2).c_str());
      return;
    }
    std::printf("%ld frames of %dx%d in %.3f s: %.1f frames/s, %.1f MB/s; frame time p50 %.3f ms, p99 %.3f ms; "
                "per frame %.3f ms CPU and %.1f wake-ups%s\n",
                measured, size.width, size.height, seconds, framesPerSecond, megabytesPerSecond, p50, p99,
                perFrame.cpuSeconds * 1000, perFrame.switches, shared ? "; shared frames, two in flight" : "");
  }

  long frames = 100;
  bool shared = false;
  bool json = false;
};

}  // namespace

std::unique_ptr<nkToolCommand> nkBenchCommand() { return std::make_unique<BenchCommand>(); }
