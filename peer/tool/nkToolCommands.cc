// The one place where a command joins nkpipe.
#include "nkToolCommand.h"

std::unique_ptr<nkToolCommand> nkListCommand();
std::unique_ptr<nkToolCommand> nkCleanCommand();
std::unique_ptr<nkToolCommand> nkHasSceneCommand();
std::unique_ptr<nkToolCommand> nkIsRunningCommand();
std::unique_ptr<nkToolCommand> nkPythonCommand();
std::unique_ptr<nkToolCommand> nkRenderCommand();
std::unique_ptr<nkToolCommand> nkBenchCommand();
std::unique_ptr<nkToolCommand> nkCompletionCommand();
std::unique_ptr<nkToolCommand> nkHelpCommand();
#ifdef NK_TOOL_HAS_WATCH
std::unique_ptr<nkToolCommand> nkWatchCommand();
#endif

// The order here is the order in which nkGeneralHelp lists the commands and run() adds them to the
// parser. The vector owns the commands, and run() holds it for as long as the parser, whose
// options write straight into command fields such as WatchCommand's saveDirectory.
std::vector<std::unique_ptr<nkToolCommand>> nkToolCommands() {
  std::vector<std::unique_ptr<nkToolCommand>> commands;
  commands.push_back(nkListCommand());
  commands.push_back(nkCleanCommand());
  commands.push_back(nkHasSceneCommand());
  commands.push_back(nkIsRunningCommand());
  commands.push_back(nkPythonCommand());
  commands.push_back(nkRenderCommand());
  commands.push_back(nkBenchCommand());
#ifdef NK_TOOL_HAS_WATCH
  // Behind the same macro as the declaration above, so a build without it leaves watch out of both
  // the parser and the help.
  commands.push_back(nkWatchCommand());
#endif
  commands.push_back(nkCompletionCommand());
  commands.push_back(nkHelpCommand());
  return commands;
}
