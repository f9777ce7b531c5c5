// Loads a scene in the host of the pipe named on the command line and checks a frame.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include <nkpipe/nkPeerClient.h>
#include <nkpipe/nkVersion.h>

using nkpipe::nkChoosePipe;
using nkpipe::nkFrame;
using nkpipe::nkFrameView;
using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;
using nkpipe::nkPeerErrorKindName;
using nkpipe::nkScriptError;
using nkpipe::nkScriptOutput;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nkPipeConsumer PIPE\n");
    return 2;
  }
  // An error thrown inside the library is caught here by its type, which the library exports.
  try {
    nkPeerClient absent(std::string(argv[1]) + "_absent");
    std::fprintf(stderr, "consumer: attached to a pipe no host has open\n");
    return 1;
  } catch (const nkPeerError& error) {
    if (error.kind() != nkPeerError::Kind::NoHost) {
      std::fprintf(stderr, "consumer: %s instead of NoHost\n", nkPeerErrorKindName(error.kind()));
      return 1;
    }
  }
  try {
    nkPeerClient client(nkChoosePipe(std::string(argv[1]), std::nullopt));
    client.runPython("import nkhost\nnkhost.load_scene()\nnkhost.set_frame_size(64, 48)\n");
    if (!client.hasScene()) {
      std::fprintf(stderr, "consumer: the script loaded no scene\n");
      return 1;
    }
    const nkFrame frame = client.renderImage();
    // The stand-in's pattern at phase 0: R = x, G = y, B = x ^ y, A = 255.
    const std::size_t pixel = (2 * 64 + 5) * 4;
    if (frame.width != 64 || frame.height != 48 || frame.pixels.size() != 64 * 48 * 4 || frame.pixels[pixel] != 5 ||
        frame.pixels[pixel + 1] != 2 || frame.pixels[pixel + 2] != 7 || frame.pixels[pixel + 3] != 255) {
      std::fprintf(stderr, "consumer: unexpected frame %dx%d\n", frame.width, frame.height);
      return 1;
    }
    // The same frame lent in shared memory, through the library's exported view.
    const nkFrameView lent = client.sharedFrame();
    if (!client.offersSharedFrames() || lent.width() != 64 || lent.byteCount() != frame.pixels.size() ||
        !std::equal(frame.pixels.begin(), frame.pixels.end(), lent.pixels())) {
      std::fprintf(stderr, "consumer: the shared frame differs from the plain one\n");
      return 1;
    }
    // A script's result, and a failure's parts through the library's exported error.
    const std::optional<nkScriptOutput> output = client.runPythonChecked("result = 6 * 7\n");
    if (!output || output->result != "42") {
      std::fprintf(stderr, "consumer: the script's result did not come back\n");
      return 1;
    }
    try {
      client.runPythonChecked("raise KeyError('k')\n");
      std::fprintf(stderr, "consumer: a failing script did not fail\n");
      return 1;
    } catch (const nkScriptError& error) {
      if (error.errorType() != "KeyError") {
        std::fprintf(stderr, "consumer: a KeyError came back as \"%s\"\n", error.errorType().c_str());
        return 1;
      }
    }
    std::printf("consumer of nkpipe %s: %dx%d frame from %s\n", NKPIPE_VERSION, frame.width, frame.height,
                client.pipeName().c_str());
    return 0;
  } catch (const nkPeerError& error) {
    std::fprintf(stderr, "consumer: %s: %s\n", nkPeerErrorKindName(error.kind()), error.what());
    return 1;
  }
}
