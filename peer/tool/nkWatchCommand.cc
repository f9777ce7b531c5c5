// nkpipe watch: the host's frames in a window.
#include <string>

#include "nkToolCommand.h"
#include "nkWatch.h"
#include "nkWatchWindow.h"

using nkpipe::nkPeerClient;

namespace {

// In order: name, operands, summary and full help. The first three make the line in the general
// help, and the last is what the subcommand's formatter returns.
const nkToolCommandText kText = {
    "watch", "[--save-dir DIR]", "shows the host's frames in a window",
    "usage: nkpipe [PIPE OPTIONS] watch [--save-dir DIR]\n"
    "Opens a window on the X display (DISPLAY) that shows the host's frames as they\n"
    "come, at most as often as the display refreshes, as shared frames where the host\n"
    "offers them, with the pipe, the frame size and the frame rate in its title. S\n"
    "saves the frame shown as an 8-bit RGBA PNG DIR/<pipe>-<frame number>.png (DIR\n"
    "is . unless given) and says so on standard error. Closing the window, Escape or\n"
    "Q detaches from the pipe and exits 0. Exit status 1 also when no window can be\n"
    "opened.\n"
    "\n"
    "examples:\n"
    "  nkpipe watch --save-dir /tmp\n"};

class WatchCommand : public nkToolCommand {
 public:
  WatchCommand() : nkToolCommand(kText) {}

  // Parsing writes into the field directly, so its initial "." stays when the option is absent.
  void addOptions(CLI::App& command) override { command.add_option("--save-dir", saveDirectory)->type_name("DIR"); }

  int run(const nkToolContext& context) override {
    // A local, so the client is destroyed however run() is left, by return or by exception.
    nkPeerClient client = context.attach();
    try {
      nkWatchFrames(client, saveDirectory, [&context](const std::string& line) { context.status(line); });
    } catch (const nkWatchWindowError& error) {
      // Turned into a file error so that reportedRun() exits with 1; left as it is, it would be
      // caught as a plain std::exception and reported as an internal error, 12. Peer errors pass
      // through and keep their own codes.
      throw nkToolFileError(error.what());
    }
    return kToolSuccess;
  }

 private:
  std::string saveDirectory = ".";
};

}  // namespace

std::unique_ptr<nkToolCommand> nkWatchCommand() { return std::make_unique<WatchCommand>(); }
