// nkpipe clean: removes the pipes whose ends are all gone.
#include <cstdio>
#include <string>

#include "nkPrintableName.h"
#include "nkToolCommand.h"

using nkpipe::nkPipeDirectory;

namespace {

const nkToolCommandText kText = {
    "clean", "[--dry-run] [--prefix TEXT]", "removes the pipes whose ends are all gone",
    "usage: nkpipe clean [--dry-run] [--prefix TEXT]\n"
    "Removes every pipe of this user whose ends are all gone (a host that was killed\n"
    "leaves its pipe behind) and prints each name: no process maps it any more, or,\n"
    "where that cannot be seen, no end is counted in it. Never a live one, and never\n"
    "one that an end of any kind maps, though it is not counted in yet. What an end\n"
    "that died while removing a pipe left of it (its queues, once no process maps\n"
    "them) and the shared-frame segments of hosts that are gone go too. With\n"
    "--dry-run, only prints what it would remove; with --prefix, looks only at the\n"
    "names that begin with TEXT.\n"
    "\n"
    "examples:\n"
    "  nkpipe clean --dry-run\n"
    "  nkpipe clean\n"
    "  nkpipe clean --prefix nk.channel-\n"};

// The parser fills the two members and run reads them afterwards, so one object serves one command
// line.
class CleanCommand : public nkToolCommand {
 public:
  CleanCommand() : nkToolCommand(kText) {}

  // CLI11 binds the options to the members by reference, so this object must outlive the parse.
  void addOptions(CLI::App& command) override {
    command.add_flag("--dry-run", dryRun);
    command.add_option("--prefix", prefix)->type_name("TEXT");
  }

  int run(const nkToolContext&) override {
    // The directory call does both the search and the removal. The dry run goes through the same
    // call with its flag set, so only the verb printed here differs. The name goes through
    // nkPrintableName for the terminal, while the removal works on the name itself.
    for (const std::string& name : nkPipeDirectory::removeDeadPipes(dryRun, prefix))
      std::printf("%s %s\n", dryRun ? "would remove" : "removed", nkPrintableName(name).c_str());
    // Finding no dead pipe prints nothing and is a success too.
    return kToolSuccess;
  }

 private:
  bool dryRun = false;
  std::string prefix;
};

}  // namespace

std::unique_ptr<nkToolCommand> nkCleanCommand() { return std::make_unique<CleanCommand>(); }
