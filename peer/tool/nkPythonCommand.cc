// nkpipe python: sends a script to the host's script runner.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "nkToolCommand.h"

namespace {

const nkToolCommandText kText = {
    "python", "FILE | - | -c TEXT", "runs a script in the host (no reply)",
    "usage: nkpipe [PIPE OPTIONS] python FILE | - | -c TEXT\n"
    "Sends the script in FILE, on standard input (-), or TEXT to the host's script\n"
    "runner. The host does not answer: a failing script shows its traceback on the\n"
    "host's error stream.\n"};

std::string readAll(std::istream& in, const std::string& what) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw nkToolFileError("cannot read " + what);
  return text;
}

class PythonCommand : public nkToolCommand {
 public:
  PythonCommand() : nkToolCommand(kText) {}

  void addOptions(CLI::App& command) override {
    scriptOption = command.add_option("-c", script)->type_name("TEXT");
    fileOption = command.add_option("FILE", path);
  }

  int run(const nkToolContext& context) override {
    if (scriptOption->empty() == fileOption->empty()) throw nkToolUsageError("python wants one of FILE, - or -c TEXT");
    const std::string text = scriptOption->empty() ? readScript() : script;
    nkPeerClient client = context.attach();
    client.runPython(text);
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
