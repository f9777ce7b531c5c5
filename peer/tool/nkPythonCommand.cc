// nkpipe python: sends a script to the host's script runner.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ios>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "nkPrintableName.h"
#include "nkToolCommand.h"

using nkpipe::nkPeerClient;
using nkpipe::nkScriptError;
using nkpipe::nkScriptOutput;

namespace {

const nkToolCommandText kText = {
    "python", "FILE | - | -c TEXT", "runs a script in the host and reports its outcome",
    "usage: nkpipe [PIPE OPTIONS] python FILE | - | -c TEXT\n"
    "Sends the script in FILE, on standard input (-), or TEXT to the host's script\n"
    "runner and waits for its outcome. What the script wrote to sys.stdout and\n"
    "sys.stderr is written to standard output and standard error (up to 1 MiB of\n"
    "each; beyond it a note says where it was cut), and the value it left in a\n"
    "variable named result follows on a line of its own, as JSON (or as Python's\n"
    "repr where it has no JSON form). A failing script's traceback is printed on\n"
    "standard error and the exit status is 8; a text with a NUL byte is refused\n"
    "before anything runs (exit status 9). A host that cannot report outcomes gets\n"
    "the script unchecked, with a note on standard error. Onto a terminal, the control\n"
    "characters of what comes from the host, but line ends and tabs, are shown as\n"
    "escapes (\\x1b); elsewhere it is written as it came.\n"
    "\n"
    "examples:\n"
    "  nkpipe python -c 'import nkhost; nkhost.load_scene()'\n"
    "  nkpipe python -c 'result = 6 * 7'\n"
    "  nkpipe python setup.py\n"
    "  echo 'print(1)' | nkpipe python -\n"};

// What the script wrote, to the tool's own streams, and its result on a line of its
// own. Returns errno of a failed write of standard output, 0 when it all went.
int relay(const nkScriptOutput& output) {
  std::string out = output.out;
  if (output.resultForm != nkScriptOutput::ResultForm::None) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += output.result + '\n';
  }
  nkWriteHostText(stdout, out);
  // Flushed before the errors follow, so that they keep their order on one terminal.
  errno = 0;
  const int lost = std::fflush(stdout) == 0 ? 0 : errno;
  nkWriteHostText(stderr, output.err);
  std::fflush(stderr);
  return lost;
}

// Read up to the first NUL byte, for which the host refuses the text anyway, so that a
// stream that never ends (/dev/zero) is not read for ever.
std::string readAll(std::istream& in, const std::string& what) {
  errno = 0;
  try {
    std::string text;
    char buffer[65536];
    while (in) {
      in.read(buffer, sizeof buffer);
      const std::size_t searchedTo = text.size();
      text.append(buffer, static_cast<std::size_t>(in.gcount()));
      if (text.find('\0', searchedTo) != std::string::npos) break;
    }
    if (!in.bad()) return text;
  } catch (const std::ios_base::failure&) {
    // A file stream whose read fails (a directory, an I/O error) throws from its buffer.
  }
  throw nkToolFileError("cannot read " + what + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
}

class PythonCommand : public nkToolCommand {
 public:
  PythonCommand() : nkToolCommand(kText) {}

  void addOptions(CLI::App& command) override {
    scriptOption = command.add_option("-c", script)->type_name("TEXT");
    fileOption = command.add_option("FILE", path)->type_name("FILE");
  }

  int run(const nkToolContext& context) override {
    if (scriptOption->empty() == fileOption->empty()) throw nkToolUsageError("python wants one of FILE, - or -c TEXT");
    const std::string text = scriptOption->empty() ? readScript() : script;
    nkPeerClient client = context.attach();
    if (!client.canCheckScripts())
      std::fprintf(stderr, "nkpipe: the host of pipe %s cannot report a script's outcome; sending it unchecked\n",
                   client.pipeName().c_str());
    try {
      const std::optional<nkScriptOutput> output = client.runPythonChecked(text);
      if (const int lost = output ? relay(*output) : 0)
        throw nkToolFileError(std::string("cannot write standard output: ") + std::strerror(lost));
    } catch (const nkScriptError& failure) {
      relay(failure.output());
      throw;
    }
    return kToolSuccess;
  }

 private:
  std::string readScript() const {
    if (path == "-") return readAll(std::cin, "the script on standard input");
    std::ifstream file(path, std::ios::binary);
    if (!file) throw nkToolFileError("cannot open " + path + ": " + std::strerror(errno));
    return readAll(file, path);
  }

  std::string script;
  std::string path;
  CLI::Option* scriptOption = nullptr;
  CLI::Option* fileOption = nullptr;
};

}  // namespace

std::unique_ptr<nkToolCommand> nkPythonCommand() { return std::make_unique<PythonCommand>(); }
