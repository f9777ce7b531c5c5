/*
 * Builds the text that `nkpipe --help` prints: a fixed frame around a command table made from each
 * command's own name, operands and summary. A command added to the list therefore shows up in the
 * table by itself, while the options, exit codes and examples are plain text to be kept in step by
 * hand. run() builds it once, before parsing, and gives it to the parser as a ready-made answer.
 */
#include "nkToolHelp.h"

#include "nkPipeBase.h"

std::string nkGeneralHelp(const std::vector<std::unique_ptr<nkToolCommand>>& commands) {
  std::string help =
      "usage: nkpipe [OPTIONS] COMMAND [ARGS]\n"
      "\n"
      "Drives a host over its message pipe. Results go to standard output, status\n"
      "lines and errors to standard error.\n"
      "\n"
      "commands:\n";
  // The summaries line up with the options' texts below; a synopsis that fills its
  // column has its summary on the next line, so two spaces always part them.
  constexpr std::size_t kSynopsisWidth = 25;
  for (const std::unique_ptr<nkToolCommand>& command : commands) {
    std::string synopsis = command->text.name;
    // The operands are a C string, so this tests for an empty one; a command without operands gets
    // no trailing space.
    if (*command->text.operands) synopsis += std::string(" ") + command->text.operands;
    help += "  " + synopsis;
    // "watch [--save-dir DIR]" has 22 characters, so it gets 3 blanks here and 1 from the next
    // statement, and its summary starts after 28 columns, as the option texts do. A synopsis of 25
    // or more breaks the line and pads with 27 blanks plus that same 1.
    help += synopsis.size() >= kSynopsisWidth ? "\n" + std::string(2 + kSynopsisWidth, ' ')
                                             : std::string(kSynopsisWidth - synopsis.size(), ' ');
    help += std::string(" ") + command->text.summary + "\n";
  }
  // The default base name is spliced in from the constant, so the help follows it when it changes.
  const std::string base = nkpipe::kDefaultPipeBase;
  help +=
      "\n"
      "pipe options:\n"
      "  --pipe NAME               the pipe of that exact name\n"
      "  --pid PID                 the pipe of the host with that process id\n"
      "  --name BASE               the base name of that pipe (default " + base + ")\n"
      "  --timeout MS              how long to wait for the host (default 5000; none = no limit)\n"
      "Without --pipe and --pid, the one running host named " + base + "_<pid> is used.\n"
      "\n"
      "other options:\n"
      "  -q, --quiet               no status lines\n"
      "  --version                 prints the version and exits\n"
      "  -h, --help                prints this help, or a command's\n"
      "\n"
      "Options, the tool's and the command's, may come before or after the command.\n"
      "An option's value may follow as its own word or after =, as in --timeout=100;\n"
      "-- ends the options. `nkpipe help COMMAND` tells more about a command.\n"
      "\n"
      "exit status: 0 success, 1 file error, 2 usage error, 3 no host, 4 host gone,\n"
      "5 timeout, 6 another peer attached, 7 unexpected reply or pipe of another\n"
      "version, 8 the script failed, 9 the host failed on the request or has no\n"
      "frame to lend, 10 every shared frame slot lent, 11 out of system resources\n"
      "(open files, memory), 12 internal error\n"
      "\n"
      "examples:\n"
      "  nkpipe list\n"
      "  nkpipe python -c 'import nkhost; nkhost.load_scene()'\n"
      "  nkpipe --pid 4242 render -o frame.png\n";
  return help;
}
