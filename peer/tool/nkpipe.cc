// nkpipe: drives a host's message pipe from a shell. See `nkpipe --help`.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nkpipe/nkVersion.h>

#include "nkCommandLine.h"
#include "nkPrintableName.h"
#include "nkToolCommand.h"
#include "nkToolCommandLine.h"
#include "nkToolHelp.h"

using nkpipe::kDefaultPipeBase;
using nkpipe::nkPeerError;

namespace {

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
  app.add_option("--timeout", context.timeoutMs)->type_name("MS")->transform(nkTimeoutValue);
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
    case nkPeerError::Kind::AllSlotsLent: return kToolAllSlotsLent;
    // The tool checks what it passes; a value it let through is the command line's.
    case nkPeerError::Kind::BadArgument: return kToolUsageError;
    case nkPeerError::Kind::NotOffered: return kToolUsageError;
    case nkPeerError::Kind::OutOfResources: return kToolOutOfResources;
    case nkPeerError::Kind::LimitReached: return kToolLimitReached;
  }
  return kToolInternalError;
}

// The reason, and where to read more: the command's help where one was given.
int usageError(const std::string& reason, const std::string& command) {
  std::fprintf(stderr, "nkpipe: %s (see nkpipe help%s)\n", reason.c_str(), command.empty() ? "" : (" " + command).c_str());
  return kToolUsageError;
}

// A failure's message may carry the host's text (a traceback, a reason).
void report(const std::exception& error) { nkWriteHostText(stderr, std::string("nkpipe: ") + error.what() + "\n"); }

int run(int argc, char** argv) {
  const std::vector<std::unique_ptr<nkToolCommand>> commands = nkToolCommands();
  nkToolContext context;
  CLI::App app;
  context.commandLine = &app;
  app.name("nkpipe");
  app.formatter_fn(fixedText(nkGeneralHelp(commands)));
  app.require_subcommand(0, 1);
  // Options the tool does not know are named by nkRefuseLeftovers, with what was meant.
  app.allow_extras();
  app.fallthrough();
  addPipeOptions(app, context);
  for (const std::unique_ptr<nkToolCommand>& command : commands) {
    CLI::App* subcommand = app.add_subcommand(command->text.name);
    subcommand->formatter_fn(fixedText(command->text.help));
    subcommand->allow_extras();
    command->addOptions(*subcommand);
  }

  std::string given;
  try {
    std::vector<std::string> words = nkCommandLineWords(argc, argv);
    nkPutCommandFirst(app, words, given);
    app.parse(words);
    nkRefuseLeftovers(app, given.empty() ? nullptr : nkCommandNamed(app, given));
  } catch (const nkToolUsageError& error) {
    return usageError(error.what(), given);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return kToolSuccess;
  } catch (const CLI::CallForVersion& version) {
    std::printf("%s\n", version.what());
    return kToolSuccess;
  } catch (const CLI::ParseError& error) {
    return usageError(error.what(), given);
  }
  for (const std::unique_ptr<nkToolCommand>& command : commands) {
    if (app.got_subcommand(command->text.name)) {
      try {
        return command->run(context);
      } catch (const nkToolUsageError& error) {
        // help's own help tells no more than the tool's.
        return usageError(error.what(), command->text.name == std::string("help") ? "" : command->text.name);
      }
    }
  }
  return usageError("no command given", "");
}

int reportedRun(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const nkToolFileError& error) {
    report(error);
    return kToolFileError;
  } catch (const nkPeerError& error) {
    report(error);
    return exitCodeFor(error.kind());
  } catch (const std::bad_alloc&) {
    std::fputs("nkpipe: internal error: out of memory\n", stderr);
    return kToolInternalError;
  } catch (const std::exception& error) {
    nkWriteHostText(stderr, std::string("nkpipe: internal error: ") + error.what() + "\n");
    return kToolInternalError;
  }
}

// Output that never reached its file or program makes a success a failure; an error
// stream that cannot be written has no way to say so. A failure has said what it is.
int withOutputChecked(int exitCode) {
  if (exitCode != kToolSuccess) return exitCode;
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const std::string reason = errno != 0 ? std::strerror(errno) : "a write failed";
    std::fprintf(stderr, "nkpipe: cannot write standard output: %s\n", reason.c_str());
    return kToolFileError;
  }
  return std::fflush(stderr) != 0 || std::ferror(stderr) ? kToolFileError : kToolSuccess;
}

}  // namespace

int main(int argc, char** argv) { return withOutputChecked(reportedRun(argc, argv)); }
