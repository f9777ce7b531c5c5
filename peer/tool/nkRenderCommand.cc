// nkpipe render: saves the host's frame.
#include <stdexcept>
#include <string>

#include "nkOutputFile.h"
#include "nkPngFile.h"
#include "nkToolCommand.h"

namespace {

const nkToolCommandText kText = {
    "render", "-o FILE [--raw]", "saves the host's frame as PNG (or raw RGBA bytes)",
    "usage: nkpipe [PIPE OPTIONS] render -o FILE [--raw]\n"
    "Saves the host's current frame in FILE (- for standard output) as an 8-bit RGBA\n"
    "PNG, or with --raw as its bytes: 4 per pixel (R, G, B, A), rows top to bottom.\n"
    "The line saying what was written goes to standard error. A host without a\n"
    "render widget does not answer, which ends in a timeout.\n"};

class RenderCommand : public nkToolCommand {
 public:
  RenderCommand() : nkToolCommand(kText) {}

  void addOptions(CLI::App& command) override {
    command.add_option("-o,--output", output)->type_name("FILE");
    command.add_flag("--raw", raw);
  }

  int run(const nkToolContext& context) override {
    if (output.empty()) throw nkToolUsageError("render wants -o FILE");
    nkPeerClient client = context.attach();
    const nkFrame frame = client.renderImage();
    // Opened only once the frame is here, so that a failed request leaves an existing file alone.
    nkOutputFile file(output);
    if (raw) {
      file.write(frame.pixels.data(), frame.pixels.size());
    } else {
      try {
        nkWritePng(file.stream(), file.name(), frame.pixels.data(), frame.width, frame.height);
      } catch (const std::runtime_error& error) {
        throw nkToolFileError(error.what());
      }
    }
    file.commit();
    context.status("wrote " + file.name() + ": " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                   (raw ? " raw RGBA bytes" : " RGBA PNG"));
    return kToolSuccess;
  }

 private:
  std::string output;
  bool raw = false;
};

}  // namespace

std::unique_ptr<nkToolCommand> nkRenderCommand() { return std::make_unique<RenderCommand>(); }
