// nkpipe render: saves the host's frame, or a contact sheet of several.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "nkContactSheet.h"
#include "nkOutputFile.h"
#include "nkPngFile.h"
#include "nkToolCommand.h"

using nkpipe::nkFrame;
using nkpipe::nkPeerClient;

namespace {

const nkToolCommandText kText = {
    "render", "-o FILE [--raw | --count N [--every MS] [--tile-width W]]", "saves the host's frame (PNG or raw RGBA) or a sheet of frames",
    "usage: nkpipe [PIPE OPTIONS] render -o FILE [--raw | --count N [--every MS] [--tile-width W]]\n"
    "Saves the host's current frame in FILE as an 8-bit RGBA PNG (FILE.png) or as\n"
    "its raw bytes (FILE.rgba): 4 per pixel (R, G, B, A), rows top to bottom. Other\n"
    "names are refused. Where the name tells no format (- for standard output, a\n"
    "device, a FIFO) the frame is a PNG, or raw bytes with --raw. A terminal is\n"
    "refused. A FIFO is waited for its reader, and each write for room, at most as\n"
    "long as --timeout; the pipe is free for other peers meanwhile.\n"
    "With --count, saves N frames, requested MS milliseconds apart (default 0), as\n"
    "one PNG: a grid of tiles in rows of ceil(sqrt(N)), 4 pixels apart, each W pixels\n"
    "wide (by default the frame's width, or less so that the sheet stays within 4096\n"
    "pixels a side), with a number in its top-left corner: the host's frame counter\n"
    "where the host offers shared frames (each frame is then read in shared memory),\n"
    "else the frame's place in the series (1 for the first). The line saying what was\n"
    "written goes to standard error. A host of ours without a render widget says\n"
    "so (exit status 9); another such host does not answer, which ends in a timeout.\n"
    "\n"
    "examples:\n"
    "  nkpipe render -o frame.png\n"
    "  nkpipe render -o frame.rgba\n"
    "  nkpipe render -o - | gzip > frame.png.gz\n"
    "  nkpipe render --count 9 --every 100 -o sheet.png\n"};

// Settled by formatFor before the host is asked for anything.
enum class FrameFormat { Png, Raw };

// The name's extension, in lower case, with its dot; empty when it has none.
std::string extensionOf(const std::string& path) {
  const std::size_t dot = path.find_last_of('.');
  const std::size_t slash = path.find_last_of('/');
  // A dot before the last slash belongs to a directory: in "out.d/frame" the dot is at 3 and the
  // slash at 5, so there is no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot);
  // Makes "FRAME.PNG" match ".png". The character is taken as unsigned because std::tolower is
  // undefined for negative values other than EOF.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// What the name says; a name that cannot carry a format (standard output, a device or
// a FIFO that exists) leaves it to --raw.
FrameFormat formatFor(const std::string& path, bool raw) {
  const std::string extension = extensionOf(path);
  if (extension == ".png") {
    if (raw) throw nkToolUsageError("render --raw writes raw RGBA bytes, but " + path + " names a PNG");
    return FrameFormat::Png;
  }
  // --raw says the same as this extension, so it is accepted here and changes nothing.
  if (extension == ".rgba") return FrameFormat::Raw;
  struct stat status;
  // The stat has to succeed, so a name such as "frame" that does not exist yet is refused below,
  // as is an existing regular file without a known extension.
  if (path == "-" || (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)))
    return raw ? FrameFormat::Raw : FrameFormat::Png;
  throw nkToolUsageError("render cannot tell a format from the name " + path +
                         ": the known ones are .png (PNG) and .rgba (raw RGBA bytes)");
}

// The parser fills the fields through addOptions; run then settles the format, fetches, encodes,
// and only then opens the output. Each step can throw, and the order keeps an early failure from
// touching the file.
class RenderCommand : public nkToolCommand {
 public:
  RenderCommand() : nkToolCommand(kText) {}

  void addOptions(CLI::App& command) override {
    command.add_option("-o,--output", output)->type_name("FILE");
    command.add_flag("--raw", raw);
    CLI::Option* countOption = command.add_option("--count", count)->type_name("N")->check(nkWholeNumberAtLeast(1));
    // needs makes --every, like --tile-width below, a parse error without --count, as neither
    // means anything for a single frame.
    command.add_option("--every", everyMs)->type_name("MS")->check(nkWholeNumberAtLeast(0))->needs(countOption);
    command.add_option("--tile-width", tileWidth)->type_name("W")->check(nkWholeNumberAtLeast(1))->needs(countOption);
    // Looks the flag up by its name, so --raw has to be added before this line.
    countOption->excludes("--raw");
  }

  int run(const nkToolContext& context) override {
    if (output.empty()) throw nkToolUsageError("render wants -o FILE");
    // Comes before the fetch, so that a bad name is refused without asking the host.
    const FrameFormat format = formatFor(output, raw);
    // The parser already keeps --count and --raw apart; this catches a sheet sent to a .rgba name.
    // A count of 1 passes, since it gives a plain frame.
    if (count > 1 && format == FrameFormat::Raw)
      throw nkToolUsageError("render --count makes a PNG sheet, but " + output + " names raw bytes");
    const nkFrame frame = fetch(context);
    // Encoding also comes before the open, so a frame that cannot be encoded leaves an existing
    // file as it was. For raw output the vector stays empty and the frame's own pixels are
    // written.
    const std::vector<std::uint8_t> png = format == FrameFormat::Png ? encoded(frame) : std::vector<std::uint8_t>();
    // Opened only once the frame is here, so that a failed request leaves an existing
    // file alone, and once the pipe is let go, so that a slow reader holds up no peer.
    nkOutputFile file(output, std::chrono::milliseconds(context.timeoutMs));
    if (format == FrameFormat::Png) {
      file.write(png.data(), png.size());
    } else {
      file.write(frame.pixels.data(), frame.pixels.size());
    }
    // Has to precede the status line: closing can still report a failed write, and then nothing is
    // said to have been written.
    file.commit();
    // For a sheet, the width and height are those of the whole grid, as frame then holds the
    // finished sheet.
    context.status("wrote " + file.name() + ": " + (count > 1 ? std::to_string(count) + " frames on a " : "") +
                   std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                   (format == FrameFormat::Raw ? " raw RGBA bytes" : " RGBA PNG"));
    return kToolSuccess;
  }

 private:
  // The client is local, so it is destroyed on return or on an exception, before run encodes or
  // writes anything.
  nkFrame fetch(const nkToolContext& context) const {
    nkPeerClient client = context.attach();
    // A count of 1, given or by default, takes the plain frame, with no grid and no number in the
    // corner.
    return count > 1 ? contactSheet(client) : client.fetchFrame();
  }

  std::vector<std::uint8_t> encoded(const nkFrame& frame) const {
    try {
      return nkEncodePng(frame.pixels.data(), frame.width, frame.height);
    } catch (const std::runtime_error& error) {
      // No nkOutputFile exists yet at this point, so nkOutputName supplies the name it would show.
      throw nkToolFileError("cannot write " + nkOutputName(output) + ": " + error.what());
    }
  }

  // Frame i is requested at i * everyMs from the first; a late frame makes the
  // next one follow at once, so the series keeps its pace on average.
  nkFrame contactSheet(nkPeerClient& client) const {
    // Taken before the first request, so the time that request needs counts towards the interval
    // before the second.
    const auto start = std::chrono::steady_clock::now();
    const std::size_t frames = static_cast<std::size_t>(count);
    // Fetched ahead of the loop because the sheet can only be laid out once a frame's width and
    // height are known; the grid then keeps to this first size.
    const nkSheetFrame first = nkFetchSheetFrame(client, 0);
    try {
      const std::int32_t width = first.frame.width;
      // A given width is capped at INT32_MAX before the cast, so that a larger long cannot wrap
      // round to a negative tile. The computed width is raised to at least 1.
      const std::int32_t tile = tileWidth > 0 ? static_cast<std::int32_t>(std::min<long>(tileWidth, INT32_MAX))
                                              : std::max(nkContactSheetWidestTile(frames, width, first.frame.height), 1);
      nkContactSheet sheet(frames, width, first.frame.height, tile);
      sheet.place(0, first.frame, first.label);
      for (std::size_t i = 1; i < frames; ++i) {
        // Each time is counted from start, not from the frame before, so delays do not add up.
        // With everyMs 100, frame 3 is due at 300 ms; if frame 2 arrives only at 340, frame 3 is
        // requested at once and frame 4 is still due at 400.
        std::this_thread::sleep_until(start + long(i) * std::chrono::milliseconds(everyMs));
        const nkSheetFrame next = nkFetchSheetFrame(client, i);
        sheet.place(i, next.frame, next.label);
      }
      return sheet.takeImage();
    } catch (const std::logic_error& error) {
      throw nkToolFileError("cannot make the contact sheet: " + std::string(error.what()));
    }
  }

  // Empty means that -o was not given, which run refuses itself, as the option is not marked as
  // required to the parser.
  std::string output;
  bool raw = false;
  // Above 1 it selects the contact sheet.
  long count = 1;
  long everyMs = 0;
  // 0: the widest that fits.
  long tileWidth = 0;
};

}  // namespace

std::unique_ptr<nkToolCommand> nkRenderCommand() { return std::make_unique<RenderCommand>(); }
