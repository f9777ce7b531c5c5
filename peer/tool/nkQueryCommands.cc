// nkpipe has-scene and is-running: a yes-or-no question to the host.
#include <cstdio>

#include "nkPipeProtocol.h"
#include "nkToolCommand.h"

using nkpipe::nkPeerClient;

namespace {

const nkToolCommandText kHasSceneText = {
    "has-scene", "", "prints true when the host has a scene loaded",
    "usage: nkpipe [PIPE OPTIONS] has-scene\n"
    "Asks the host \"hasScene\" and prints true or false.\n"
    "\n"
    "examples:\n"
    "  nkpipe has-scene\n"
    "  [ \"$(nkpipe has-scene)\" = true ] && nkpipe render -o scene.png\n"};

const nkToolCommandText kIsRunningText = {
    "is-running", "", "prints true when the host's controller runs",
    "usage: nkpipe [PIPE OPTIONS] is-running\n"
    "Asks the host \"isRunning\" and prints true or false.\n"
    "\n"
    "examples:\n"
    "  nkpipe --pid 4242 is-running\n"};

// Both commands differ only in their text and in the client method they call, so one class serves
// them, with that method passed in as a member pointer.
class QueryCommand : public nkToolCommand {
 public:
  QueryCommand(const nkToolCommandText& text, bool (nkPeerClient::*query)()) : nkToolCommand(text), ask(query) {}

  int run(const nkToolContext& context) override {
    nkPeerClient client = context.attach();
    // The answer is only in the printed word: a false also ends with kToolSuccess, so a shell
    // script has to compare the output, not the exit status.
    std::puts(nkYesNoValue((client.*ask)()));
    return kToolSuccess;
  }

 private:
  // Called on the client that run attaches, so it needs no connection when the command is built.
  bool (nkPeerClient::*ask)();
};

}  // namespace

std::unique_ptr<nkToolCommand> nkHasSceneCommand() {
  return std::make_unique<QueryCommand>(kHasSceneText, &nkPeerClient::hasScene);
}

std::unique_ptr<nkToolCommand> nkIsRunningCommand() {
  return std::make_unique<QueryCommand>(kIsRunningText, &nkPeerClient::isRunning);
}
