// nkpipe: drives a host's message pipe from a shell. See `nkpipe --help`.
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nkpipe/nkPeerClient.h>
#include "nkPngFile.h"

namespace {

// Exit codes, one per reason a caller can act on.
enum ExitCode {
  kSuccess = 0,
  kFileError = 1,  // a script could not be read or a frame not written
  kUsageError = 2,
  kNoHost = 3,
  kHostGone = 4,
  kTimeout = 5,
  kBusy = 6,
  kBadReply = 7,
};

constexpr long kDefaultTimeoutMs = 5000;
constexpr long kDefaultBenchFrames = 100;

const char* const kGeneralHelp =
    "usage: nkpipe [PIPE OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Drives a host over its message pipe.\n"
    "\n"
    "commands:\n"
    "  list                      the pipes on this machine\n"
    "  has-scene                 prints true when the host has a scene loaded\n"
    "  is-running                prints true when the host's controller runs\n"
    "  python FILE | - | -c TEXT runs a script in the host (no reply)\n"
    "  render -o FILE [--raw]    saves the host's frame as PNG (or raw RGBA bytes)\n"
    "  bench [--frames N]        measures frames per second at the host's frame size\n"
    "\n"
    "pipe options (without them, the one running host named scene_<pid> is used):\n"
    "  --pipe NAME               the pipe of that exact name\n"
    "  --pid PID                 the pipe of the host with that process id\n"
    "  --name BASE               the base name of that pipe (default scene)\n"
    "  --timeout MS              how long to wait for the host (default 5000; 0 = no limit)\n"
    "\n"
    "`nkpipe COMMAND --help` tells more about a command.\n"
    "exit status: 0 success, 1 file error, 2 usage error, 3 no host, 4 host gone,\n"
    "             5 timeout, 6 another peer attached, 7 unexpected reply\n";

struct CommandHelp {
  const char* name;
  const char* text;
};

const CommandHelp kCommandHelp[] = {
    {"list",
     "usage: nkpipe list\n"
     "Lists the pipes on this machine that have a live end or leftover shared objects:\n"
     "the name, the host's process id from the name's suffix (- when it has none),\n"
     "whether the host lives, and whether a peer is attached.\n"},
    {"has-scene",
     "usage: nkpipe [PIPE OPTIONS] has-scene\n"
     "Asks the host \"hasScene\" and prints true or false.\n"},
    {"is-running",
     "usage: nkpipe [PIPE OPTIONS] is-running\n"
     "Asks the host \"isRunning\" and prints true or false.\n"},
    {"python",
     "usage: nkpipe [PIPE OPTIONS] python FILE | - | -c TEXT\n"
     "Sends the script in FILE, on standard input (-), or TEXT to the host's script\n"
     "runner. The host does not answer: a failing script shows its traceback on the\n"
     "host's error stream.\n"},
    {"render",
     "usage: nkpipe [PIPE OPTIONS] render -o FILE [--raw]\n"
     "Saves the host's current frame in FILE as an 8-bit RGBA PNG, or with --raw as\n"
     "its bytes: 4 per pixel (R, G, B, A), rows top to bottom. A host without a\n"
     "render widget does not answer, which ends in a timeout.\n"},
    {"bench",
     "usage: nkpipe [PIPE OPTIONS] bench [--frames N]\n"
     "Requests N frames (default 100) after one warm-up frame and prints frames per\n"
     "second and megabytes (10^6 bytes) per second at the host's frame size.\n"},
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Arguments {
  std::string command;
  std::vector<std::string> operands;
  std::string pipe;
  long pid = -1;
  std::string base = "scene";
  bool baseGiven = false;
  long timeoutMs = kDefaultTimeoutMs;
  bool help = false;
  std::string output;
  bool raw = false;
  long frames = kDefaultBenchFrames;
  bool framesGiven = false;
  bool scriptGiven = false;
  std::string script;
};

long parseNumber(const std::string& option, const std::string& text, long minimum) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || value < minimum)
    throw UsageError(option + " wants a whole number of at least " + std::to_string(minimum) + ", not \"" + text +
                     "\"");
  return value;
}

Arguments parseArguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    auto valueOf = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(word + " wants a value");
      return argv[++i];
    };
    if (word == "--help" || word == "-h") {
      arguments.help = true;
    } else if (word == "--pipe") {
      arguments.pipe = valueOf();
      if (arguments.pipe.empty()) throw UsageError("--pipe wants a name");
    } else if (word == "--pid") {
      arguments.pid = parseNumber(word, valueOf(), 1);
    } else if (word == "--name") {
      arguments.base = valueOf();
      arguments.baseGiven = true;
    } else if (word == "--timeout") {
      arguments.timeoutMs = parseNumber(word, valueOf(), 0);
    } else if (word == "-o" || word == "--output") {
      arguments.output = valueOf();
    } else if (word == "--raw") {
      arguments.raw = true;
    } else if (word == "--frames") {
      arguments.frames = parseNumber(word, valueOf(), 1);
      arguments.framesGiven = true;
    } else if (word == "-c") {
      arguments.script = valueOf();
      arguments.scriptGiven = true;
    } else if (word.size() > 1 && word[0] == '-') {
      throw UsageError("unknown option " + word);
    } else if (arguments.command.empty()) {
      arguments.command = word;
    } else {
      arguments.operands.push_back(word);
    }
  }
  return arguments;
}

// Options that belong to another command are refused rather than ignored.
void allowOnly(const Arguments& arguments, bool output, bool frames, bool script, std::size_t operands) {
  if (!output && (!arguments.output.empty() || arguments.raw))
    throw UsageError(arguments.command + " takes no -o or --raw");
  if (!frames && arguments.framesGiven) throw UsageError(arguments.command + " takes no --frames");
  if (!script && arguments.scriptGiven) throw UsageError(arguments.command + " takes no -c");
  if (arguments.operands.size() > operands)
    throw UsageError(arguments.command + " takes no argument \"" + arguments.operands[operands] + "\"");
}

std::string choosePipe(const Arguments& arguments) {
  if (!arguments.pipe.empty()) {
    if (arguments.pid >= 0 || arguments.baseGiven) throw UsageError("--pipe goes without --pid and --name");
    return arguments.pipe;
  }
  if (arguments.pid >= 0) return nkPeerClient::pipeNameFor(arguments.pid, arguments.base);
  return nkPeerClient::onlyRunningHost(arguments.base);
}

nkPeerClient attach(const Arguments& arguments) {
  return nkPeerClient(choosePipe(arguments), std::chrono::milliseconds(arguments.timeoutMs));
}

std::string readAll(std::istream& in, const std::string& what) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw FileError("cannot read " + what);
  return text;
}

int listPipes(const Arguments& arguments) {
  allowOnly(arguments, false, false, false, 0);
  const std::vector<nkPipeListing> pipes = nkPeerClient::listPipes();
  std::size_t width = 4;
  for (const nkPipeListing& pipe : pipes) width = std::max(width, pipe.name.size());
  std::printf("%-*s  %8s  %-5s  %s\n", static_cast<int>(width), "pipe", "pid", "host", "peer");
  for (const nkPipeListing& pipe : pipes) {
    const std::string pid = pipe.hostPid >= 0 ? std::to_string(pipe.hostPid) : "-";
    std::printf("%-*s  %8s  %-5s  %s\n", static_cast<int>(width), pipe.name.c_str(), pid.c_str(),
                pipe.hostAlive ? "alive" : "gone", pipe.peerAttached ? "attached" : "-");
  }
  return kSuccess;
}

int askYesNo(const Arguments& arguments, bool (nkPeerClient::*query)()) {
  allowOnly(arguments, false, false, false, 0);
  nkPeerClient client = attach(arguments);
  std::puts(nkYesNoValue((client.*query)()));
  return kSuccess;
}

int runPython(const Arguments& arguments) {
  allowOnly(arguments, false, false, true, 1);
  if (arguments.scriptGiven == !arguments.operands.empty())
    throw UsageError("python wants one of FILE, - or -c TEXT");
  std::string text;
  if (arguments.scriptGiven) {
    text = arguments.script;
  } else if (arguments.operands[0] == "-") {
    text = readAll(std::cin, "the script on standard input");
  } else {
    const std::string& path = arguments.operands[0];
    std::ifstream file(path, std::ios::binary);
    if (!file) throw FileError("cannot open " + path + ": " + std::strerror(errno));
    text = readAll(file, path);
  }
  nkPeerClient client = attach(arguments);
  client.runPython(text);
  return kSuccess;
}

void writeRaw(const std::string& path, const nkFrame& frame) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw FileError("cannot create " + path + ": " + std::strerror(errno));
  file.write(reinterpret_cast<const char*>(frame.pixels.data()), static_cast<std::streamsize>(frame.pixels.size()));
  file.close();
  if (!file) throw FileError("cannot write " + path + ": " + std::strerror(errno));
}

int render(const Arguments& arguments) {
  allowOnly(arguments, true, false, false, 0);
  if (arguments.output.empty()) throw UsageError("render wants -o FILE");
  nkPeerClient client = attach(arguments);
  const nkFrame frame = client.renderImage();
  if (arguments.raw) {
    writeRaw(arguments.output, frame);
  } else {
    try {
      nkWritePng(arguments.output, frame.pixels.data(), frame.width, frame.height);
    } catch (const std::runtime_error& error) {
      throw FileError(error.what());
    }
  }
  std::printf("wrote %s: %dx%d %s\n", arguments.output.c_str(), frame.width, frame.height,
              arguments.raw ? "raw RGBA bytes" : "RGBA PNG");
  return kSuccess;
}

int bench(const Arguments& arguments) {
  allowOnly(arguments, false, true, false, 0);
  nkPeerClient client = attach(arguments);
  std::vector<std::uint8_t> buffer;
  auto bufferFor = [&buffer](std::int32_t width, std::int32_t height) {
    buffer.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    return buffer.data();
  };
  // The first frame sizes the buffer, so the timed ones measure the pipe alone.
  const nkFrameSize size = client.renderImageInto(bufferFor);
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < arguments.frames; ++i) client.renderImageInto(bufferFor);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double seconds = elapsed.count();
  const double frameBytes = static_cast<double>(size.width) * size.height * 4;
  std::printf("%ld frames of %dx%d in %.3f s: %.1f frames/s, %.1f MB/s\n", arguments.frames, size.width, size.height,
              seconds, arguments.frames / seconds, arguments.frames * frameBytes / seconds / 1e6);
  return kSuccess;
}

int exitCodeFor(nkPeerError::Kind kind) {
  switch (kind) {
    case nkPeerError::Kind::NoHost: return kNoHost;
    case nkPeerError::Kind::HostGone: return kHostGone;
    case nkPeerError::Kind::Timeout: return kTimeout;
    case nkPeerError::Kind::Busy: return kBusy;
    case nkPeerError::Kind::BadReply: return kBadReply;
  }
  return kBadReply;
}

int run(const Arguments& arguments) {
  if (arguments.help) {
    for (const CommandHelp& help : kCommandHelp) {
      if (arguments.command == help.name) {
        std::fputs(help.text, stdout);
        return kSuccess;
      }
    }
    if (!arguments.command.empty()) throw UsageError("unknown command \"" + arguments.command + "\"");
    std::fputs(kGeneralHelp, stdout);
    return kSuccess;
  }
  if (arguments.command.empty()) throw UsageError("no command given");
  if (arguments.command == "list") return listPipes(arguments);
  if (arguments.command == "has-scene") return askYesNo(arguments, &nkPeerClient::hasScene);
  if (arguments.command == "is-running") return askYesNo(arguments, &nkPeerClient::isRunning);
  if (arguments.command == "python") return runPython(arguments);
  if (arguments.command == "render") return render(arguments);
  if (arguments.command == "bench") return bench(arguments);
  throw UsageError("unknown command \"" + arguments.command + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parseArguments(argc, argv));
  } catch (const UsageError& error) {
    std::fprintf(stderr, "nkpipe: %s (see nkpipe --help)\n", error.what());
    return kUsageError;
  } catch (const FileError& error) {
    std::fprintf(stderr, "nkpipe: %s\n", error.what());
    return kFileError;
  } catch (const nkPeerError& error) {
    std::fprintf(stderr, "nkpipe: %s\n", error.what());
    return exitCodeFor(error.kind());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nkpipe: %s\n", error.what());
    return kBadReply;
  }
}
