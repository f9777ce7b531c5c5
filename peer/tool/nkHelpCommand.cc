// nkpipe help: the tool's help, or a command's.
#include <cstdio>
#include <string>

#include "nkToolCommand.h"
#include "nkToolCommandLine.h"

namespace {

const nkToolCommandText kText = {
    "help", "[COMMAND]", "prints this help, or a command's",
    "usage: nkpipe help [COMMAND]\n"
    "Prints the tool's help, or COMMAND's: the same as nkpipe --help and\n"
    "nkpipe COMMAND --help.\n"
    "\n"
    "examples:\n"
    "  nkpipe help render\n"};

class HelpCommand : public nkToolCommand {
 public:
  HelpCommand() : nkToolCommand(kText) {}

  // The operand is optional, so a plain "nkpipe help" parses too.
  void addOptions(CLI::App& command) override { command.add_option("COMMAND", name)->type_name("COMMAND"); }

  int run(const nkToolContext& context) override {
    const CLI::App& tool = *context.commandLine;
    // A name that matches no command gives null, which becomes a usage error before anything is
    // printed.
    const CLI::App* shown = name.empty() ? &tool : nkCommandNamed(tool, name);
    if (!shown) throw nkToolUsageError(nkUnknownCommand(tool, name));
    // Calls the formatter directly because CLI11's App::help passes on to the subcommand that was
    // parsed, which here is help itself, and would show the wrong text.
    std::fputs(shown->get_formatter()->make_help(shown, shown->get_name(), CLI::AppFormatMode::Normal).c_str(), stdout);
    return kToolSuccess;
  }

 private:
  std::string name;
};

}  // namespace

std::unique_ptr<nkToolCommand> nkHelpCommand() { return std::make_unique<HelpCommand>(); }
