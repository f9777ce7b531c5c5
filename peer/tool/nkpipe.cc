// nkpipe: drives a host's message pipe from a shell. See `nkpipe --help`.
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nkpipe/nkVersion.h>

#include "nkCommandLine.h"
#include "nkPipeBase.h"
#include "nkPrintableName.h"
#include "nkToolCommand.h"

using nkpipe::kDefaultPipeBase;
using nkpipe::nkPeerError;

namespace {

std::string generalHelp(const std::vector<std::unique_ptr<nkToolCommand>>& commands) {
  std::string help =
      "usage: nkpipe [PIPE OPTIONS] COMMAND [ARGS]\n"
      "\n"
      "Drives a host over its message pipe. Results go to standard output, status\n"
      "lines and errors to standard error.\n"
      "\n"
      "commands:\n";
  // The summaries line up with the options' texts below; a longer synopsis has its
  // summary on the next line.
  constexpr std::size_t kSynopsisWidth = 25;
  for (const std::unique_ptr<nkToolCommand>& command : commands) {
    std::string synopsis = command->text.name;
    if (*command->text.operands) synopsis += std::string(" ") + command->text.operands;
    help += "  " + synopsis;
    help += synopsis.size() > kSynopsisWidth ? "\n" + std::string(2 + kSynopsisWidth, ' ')
                                             : std::string(kSynopsisWidth - synopsis.size(), ' ');
    help += std::string(" ") + command->text.summary + "\n";
  }
  const std::string base = kDefaultPipeBase;
  help +=
      "\n"
      "pipe options (without them, the one running host named " + base + "_<pid> is used):\n"
      "  --pipe NAME               the pipe of that exact name\n"
      "  --pid PID                 the pipe of the host with that process id\n"
      "  --name BASE               the base name of that pipe (default " + base + ")\n"
      "  --timeout MS              how long to wait for the host (default 5000; 0 = no limit)\n"
      "\n"
      "other options:\n"
      "  -q, --quiet               no status lines\n"
      "  --version                 prints the version and exits\n"
      "  -h, --help                prints this help, or a command's\n"
      "\n"
      "An option's value may follow as its own word or after =, as in --timeout=100;\n"
      "-- ends the options. `nkpipe COMMAND --help` tells more about a command.\n"
      "exit status: 0 success, 1 file error, 2 usage error, 3 no host, 4 host gone,\n"
      "             5 timeout, 6 another peer attached, 7 unexpected reply or pipe\n"
      "             of another version, 8 the script failed, 9 the host failed on\n"
      "             the request\n";
  return help;
}

std::function<std::string(const CLI::App*, std::string, CLI::AppFormatMode)> fixedText(const std::string& text) {
  return [text](const CLI::App*, std::string, CLI::AppFormatMode) { return text; };
}

void addPipeOptions(CLI::App& app, nkToolContext& context) {
  CLI::Option* pipe = app.add_option("--pipe", context.pipe)->type_name("NAME")->check([](const std::string& name) {
    return name.empty() ? std::string("wants a name") : std::string();
  });
  CLI::Option* pid = app.add_option("--pid", context.pid)->type_name("PID")->check(nkWholeNumberAtLeast(1));
  CLI::Option* base = app.add_option("--name", context.base)->type_name("BASE");
  pipe->excludes(pid)->excludes(base);
  app.add_option("--timeout", context.timeoutMs)->type_name("MS")->check(nkWholeNumberAtLeast(0));
  app.add_flag("-q,--quiet", context.quiet);
  app.set_version_flag("--version", std::string("nkpipe ") + NKPIPE_VERSION);
}

int exitCodeFor(nkPeerError::Kind kind) {
  switch (kind) {
    case nkPeerError::Kind::NoHost: return kToolNoHost;
    case nkPeerError::Kind::HostGone: return kToolHostGone;
    case nkPeerError::Kind::Timeout: return kToolTimeout;
    case nkPeerError::Kind::Busy: return kToolBusy;
    case nkPeerError::Kind::BadReply: return kToolBadReply;
    case nkPeerError::Kind::ScriptFailed: return kToolScriptFailed;
    case nkPeerError::Kind::RequestFailed: return kToolRequestFailed;
  }
  return kToolBadReply;
}

int usageError(const std::string& reason) {
  std::fprintf(stderr, "nkpipe: %s (see nkpipe --help)\n", reason.c_str());
  return kToolUsageError;
}

// A failure's message may carry the host's text (a traceback, a reason).
void report(const std::exception& error) { nkWriteHostText(stderr, std::string("nkpipe: ") + error.what() + "\n"); }

int run(int argc, char** argv) {
  const std::vector<std::unique_ptr<nkToolCommand>> commands = nkToolCommands();
  nkToolContext context;
  CLI::App app;
  app.name("nkpipe");
  app.formatter_fn(fixedText(generalHelp(commands)));
  app.require_subcommand(0, 1);
  // Pipe options may also follow the command, as they always could.
  app.fallthrough();
  addPipeOptions(app, context);
  for (const std::unique_ptr<nkToolCommand>& command : commands) {
    CLI::App* subcommand = app.add_subcommand(command->text.name);
    subcommand->formatter_fn(fixedText(command->text.help));
    command->addOptions(*subcommand);
  }

  try {
    std::vector<std::string> words = nkCommandLineWords(argc, argv);
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    // Help names no command that does not exist.
    const std::vector<std::string> unknown = app.remaining();
    if (!unknown.empty()) return usageError("unknown command \"" + unknown.front() + "\"");
    std::fputs(app.help().c_str(), stdout);
    return kToolSuccess;
  } catch (const CLI::CallForVersion& version) {
    std::printf("%s\n", version.what());
    return kToolSuccess;
  } catch (const CLI::ParseError& error) {
    return usageError(error.what());
  }
  for (const std::unique_ptr<nkToolCommand>& command : commands) {
    if (app.got_subcommand(command->text.name)) return command->run(context);
  }
  return usageError("no command given");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const nkToolUsageError& error) {
    return usageError(error.what());
  } catch (const nkToolFileError& error) {
    report(error);
    return kToolFileError;
  } catch (const nkPeerError& error) {
    report(error);
    return exitCodeFor(error.kind());
  } catch (const std::exception& error) {
    report(error);
    return kToolBadReply;
  }
}
