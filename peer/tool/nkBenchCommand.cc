// nkpipe bench: frames per second at the host's frame size.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "nkToolCommand.h"

namespace {

const nkToolCommandText kText = {
    "bench", "[--frames N]", "measures frames per second at the host's frame size",
    "usage: nkpipe [PIPE OPTIONS] bench [--frames N]\n"
    "Requests N frames (default 100) after one warm-up frame and prints frames per\n"
    "second and megabytes (10^6 bytes) per second at the host's frame size.\n"};

class BenchCommand : public nkToolCommand {
 public:
  BenchCommand() : nkToolCommand(kText) {}

  void addOptions(CLI::App& command) override {
    command.add_option("--frames", frames)->type_name("N")->check(nkWholeNumberAtLeast(1));
  }

  int run(const nkToolContext& context) override {
    nkPeerClient client = context.attach();
    std::vector<std::uint8_t> buffer;
    auto bufferFor = [&buffer](std::int32_t width, std::int32_t height) {
      buffer.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
      return buffer.data();
    };
    // The first frame sizes the buffer, so the timed ones measure the pipe alone.
    const nkFrameSize size = client.renderImageInto(bufferFor);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < frames; ++i) client.renderImageInto(bufferFor);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double seconds = elapsed.count();
    const double frameBytes = static_cast<double>(size.width) * size.height * 4;
    std::printf("%ld frames of %dx%d in %.3f s: %.1f frames/s, %.1f MB/s\n", frames, size.width, size.height, seconds,
                frames / seconds, frames * frameBytes / seconds / 1e6);
    return kToolSuccess;
  }

 private:
  long frames = 100;
};

}  // namespace

std::unique_ptr<nkToolCommand> nkBenchCommand() { return std::make_unique<BenchCommand>(); }
