// nkpipe clean: removes the pipes whose ends are all gone.
#include <cstdio>
#include <string>

#include "nkPrintableName.h"
#include "nkToolCommand.h"

using nkpipe::nkPipeDirectory;

namespace {

const nkToolCommandText kText = {
    "clean", "[--dry-run]", "removes the pipes whose ends are all gone",
    "usage: nkpipe clean [--dry-run]\n"
    "Removes every pipe of this user whose ends are all gone (a host that was killed\n"
    "leaves its pipe behind) and prints each name: no process maps it any more, or,\n"
    "where that cannot be seen, no end is counted in it. Never a live one, and never\n"
    "one that an end of any kind maps, though it is not counted in yet. The shared-frame\n"
    "segments of hosts that are gone go too. With --dry-run, only prints what it\n"
    "would remove.\n"
    "\n"
    "examples:\n"
    "  nkpipe clean --dry-run\n"
    "  nkpipe clean\n"};

class CleanCommand : public nkToolCommand {
 public:
  CleanCommand() : nkToolCommand(kText) {}

  void addOptions(CLI::App& command) override { command.add_flag("--dry-run", dryRun); }

  int run(const nkToolContext&) override {
    for (const std::string& name : nkPipeDirectory::removeDeadPipes(dryRun))
      std::printf("%s %s\n", dryRun ? "would remove" : "removed", nkPrintableName(name).c_str());
    return kToolSuccess;
  }

 private:
  bool dryRun = false;
};

}  // namespace

std::unique_ptr<nkToolCommand> nkCleanCommand() { return std::make_unique<CleanCommand>(); }
