// The nkpipe tool as a user runs it: the built binary against a demo host.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <nkpipe/nkPeerClient.h>
#include "nkPeerTestSupport.h"
#include "nkMessagePipe.h"
#include "nkPipeEndsTable.h"
#include "nkPipeObjects.h"
#include "nkPipeSweeper.h"
#include "nkPlantedControlBlock.h"
#include "nkScratchFile.h"
#include "nkStandInFrame.h"
#include "nkTestImages.h"
#include "nkPipeProtocol.h"
#include "nkWaitUntil.h"

using nkpipe::nkPeerClient;

namespace {

using namespace std::chrono_literals;

// The tool's documented exit codes.
constexpr int kFileError = 1;
// Besides misspelt words this covers requests the tool can refuse from the command line itself,
// such as a `render` name whose extension tells no format, or binary output aimed at a terminal.
constexpr int kUsageError = 2;
constexpr int kNoHost = 3;
constexpr int kHostGone = 4;
constexpr int kTimeout = 5;
constexpr int kBusy = 6;
// Also the status for a pipe that exists but whose control block is of another version: the host
// is there, so kNoHost would mislead.
constexpr int kBadReply = 7;
// The script ran and raised. A script the tool turns away before any of it runs, such as one
// holding a NUL byte, is kRequestFailed instead.
constexpr int kScriptFailed = 8;
constexpr int kRequestFailed = 9;

// Every test gets a host process of its own, started by the constructor, so scene, controller,
// frame size and phase start fresh in each test and carry over only between the steps of one test.
class ToolWithHost : public ::testing::Test {
 protected:
  ToolWithHost() : base(nkTestName("tool")), host(base) {}

  // Puts "--pipe NAME" in front of the words, so they reach this fixture's host whatever the
  // command. The vector is taken by value, which lets callers pass their const case tables. Tests
  // that choose the pipe by --pid or --name, or that need a terminal, build the whole line
  // themselves.
  nkToolRun tool(std::vector<std::string> arguments, const std::string& input = "") {
    arguments.insert(arguments.begin(), {"--pipe", host.pipeName()});
    return nkRunTool(arguments, input);
  }

  // Declared before `host` because members are initialised in this order and the host is started
  // with this name. It is the base that --name takes; host.pipeName() is the full name that --pipe
  // takes.
  const std::string base;
  nkHostProcess host;
};

// The commands the general help lists, each on a line of its own after "commands:".
std::vector<std::string> commandsInTheHelp(const std::string& help) {
  std::vector<std::string> commands;
  // The line end in front pins the match to a heading on a line of its own. Without that heading
  // the result is empty, which the caller notices through its list of expected names.
  std::size_t at = help.find("\ncommands:\n");
  if (at == std::string::npos) return commands;
  // `at` is kept at the start of a row: the first step skips the heading's own line, each later
  // one goes past the next line end. The first row that is not indented by two spaces ends the
  // list.
  for (at = help.find('\n', at + 1) + 1; help.compare(at, 2, "  ") == 0; at = help.find('\n', at) + 1) {
    // A command stands after exactly two spaces; a deeper indent continues the description above
    // it. For a row "  list  ..." starting at 0, the next space is at 6, so the length is 6 - 0 -
    // 2 = 4, "list".
    if (help[at + 2] != ' ') commands.push_back(help.substr(at + 2, help.find_first_of(" \n", at + 2) - at - 2));
  }
  return commands;
}

// `help` and --help tell the same, and every command's help shows how it is used.
TEST(Tool, HelpComesAsACommandOrAnOptionWithExamples) {
  const nkToolRun general = nkRunTool({"help"});
  EXPECT_EQ(general.exitCode, 0) << general.err;
  EXPECT_EQ(general.out, nkRunTool({"--help"}).out);
  EXPECT_NE(general.out.find("\nexamples:\n  nkpipe "), std::string::npos) << general.out;
  const std::vector<std::string> commands = commandsInTheHelp(general.out);
  // These names must be found, or a help text that could not be parsed would give an empty list
  // and the loop below would pass without checking anything. The loop itself takes the names from
  // the help, so a command added there is checked too.
  for (const char* command : {"list", "clean", "has-scene", "is-running", "python", "render", "bench", "completion",
                              "help"}) {
    EXPECT_NE(std::find(commands.begin(), commands.end(), command), commands.end()) << command << " is not listed";
  }
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const nkToolRun run = nkRunTool({"help", command});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // rfind with position 0 can match at the start only, so a result of 0 means "begins with". The
    // tests use this form throughout.
    EXPECT_EQ(run.out.rfind("usage: nkpipe", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\nexamples:\n  "), std::string::npos) << run.out;
    EXPECT_TRUE(run.err.empty()) << run.err;
    EXPECT_EQ(run.out, nkRunTool({command, "--help"}).out);
  }
}

TEST(Tool, GeneralHelpDocumentsTheExitCodes) {
  const nkToolRun run = nkRunTool({"--help"});
  EXPECT_NE(run.out.find("exit status: 0 success, 1 file error, 2 usage error, 3 no host, 4 host gone"),
            std::string::npos)
      << run.out;
}

// No host is started here, so the status has to come from the words alone: a tool that looked for
// a pipe first would answer some of these lines with "no host". The empty line is a case as well,
// since a command is required.
TEST(Tool, WrongUseExitsTwoWithTheReasonOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"render"},
      {"render", "--frames", "3", "-o", "x.png"},
      {"python"},
      {"python", "-c", "x = 1", "file.py"},
      {"has-scene", "extra"},
      {"has-scene", "--raw"},
      {"--timeout", "soon", "has-scene"},
      {"--timeout", "-5", "has-scene"},
      {"--pipe", "a", "--pid", "3", "has-scene"},
      {"bench", "--frames", "0"},
      {"render", "-o", "x.png", "--count", "0"},
      {"render", "-o", "x.png", "--every", "10"},
      {"render", "-o", "x.png", "--count", "3", "--raw"},
      {"render", "-o", "x.png", "--count", "3", "--every", "-1"},
      {"--pid"},
      {"is-running", "--bogus"},
      {"frobnicate", "--help"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    const nkToolRun run = nkRunTool(arguments);
    std::string shown;
    for (const std::string& word : arguments) shown += word + " ";
    EXPECT_EQ(run.exitCode, kUsageError) << shown << run.err;
    EXPECT_EQ(run.err.rfind("nkpipe: ", 0), 0u) << shown << run.err;
    EXPECT_TRUE(run.out.empty()) << shown << run.out;
  }
}

// A command line the tool refuses as a usage error with the line "nkpipe: <err>" alone.
struct UsageErrorCase {
  std::vector<std::string> arguments;
  // Without the leading "nkpipe: " and the closing line end; expectUsageError adds both and
  // compares the whole of standard error, so one extra line fails the case.
  std::string err;
};

void expectUsageError(const UsageErrorCase& c) {
  std::string shown;
  for (const std::string& word : c.arguments) shown += word + " ";
  const nkToolRun run = nkRunTool(c.arguments);
  EXPECT_EQ(run.exitCode, kUsageError) << shown << run.err;
  EXPECT_EQ(run.err, "nkpipe: " + c.err + "\n") << shown;
  EXPECT_TRUE(run.out.empty()) << shown << run.out;
}

// What a person mistypes, and what the tool answers: the word, what it may have meant,
// and where to read more.
TEST(ToolConventions, MistypedWordsAreNamedWithWhatTheyMayHaveMeant) {
  // The closing hint depends on where the word stood. An unknown option ahead of the command
  // points to the general help, one after it to that command's help. A bad value of a known option
  // names the command even when the option came first, as the two --timeout rows show. A value
  // joined by "=" is left out of the quoted word.
  const UsageErrorCase cases[] = {
      {{"--timout", "5", "list"}, "unknown option \"--timout\"; did you mean \"--timeout\"? (see nkpipe help)"},
      {{"list", "--timout=5"}, "unknown option \"--timout\"; did you mean \"--timeout\"? (see nkpipe help list)"},
      {{"--pi", "3", "has-scene"}, "unknown option \"--pi\"; did you mean \"--pid\"? (see nkpipe help)"},
      {{"render", "-o", "x.png", "--cont", "3"},
       "unknown option \"--cont\"; did you mean \"--count\"? (see nkpipe help render)"},
      {{"list", "--jsn"}, "unknown option \"--jsn\"; did you mean \"--json\"? (see nkpipe help list)"},
      {{"has-scene", "--raw"}, "unknown option \"--raw\" (see nkpipe help has-scene)"},
      {{"rendr", "-o", "x.png"}, "unknown command \"rendr\"; did you mean \"render\"? (see nkpipe help)"},
      {{"help", "hasscene"}, "unknown command \"hasscene\"; did you mean \"has-scene\"? (see nkpipe help)"},
      {{"frobnicate"}, "unknown command \"frobnicate\" (see nkpipe help)"},
      {{"has-scene", "extra"}, "unexpected argument \"extra\" (see nkpipe help has-scene)"},
      // No limit is spelt as Python spells it; 0 would end every wait at once.
      {{"--timeout", "0", "has-scene"},
       "--timeout: 0 would end every wait at once; give a number of milliseconds of at least 1, or none for no "
       "limit (see nkpipe help has-scene)"},
      {{"--timeout=None", "has-scene"},
       "--timeout: wants a whole number of at least 1, not \"None\", or none for no limit (see nkpipe help "
       "has-scene)"},
  };
  for (const UsageErrorCase& c : cases) expectUsageError(c);
}

// Options of the tool and of the command on either side of the command.
TEST_F(ToolWithHost, OptionsOfTheCommandMayComeBeforeIt) {
  tool({"python", "-c", "import nkhost\nnkhost.set_frame_size(16, 8)"});
  nkScratchFile frame(".png");
  const struct {
    std::vector<std::string> arguments;
    std::string outStart;
  } cases[] = {
      {{"--json", "list"}, "["},
      {{"-o", frame.path, "-q", "render"}, ""},
      {{"--frames", "2", "--json", "bench", "--timeout", "3000"}, "{"},
      {{"-c", "print('hi')", "python"}, "hi\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    const nkToolRun run = tool(c.arguments);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // An empty outStart matches whatever was printed, so this checks nothing for the `render` row;
    // its proof is the PNG read after the loop.
    EXPECT_EQ(run.out.substr(0, c.outStart.size()), c.outStart) << run.out;
  }
  EXPECT_TRUE(nkReadPng(frame.path).valid);
}

// The name says the format; a name that says none of the known ones is refused before
// anything is asked of the host or written.
TEST_F(ToolWithHost, RenderTakesTheFormatFromTheExtension) {
  tool({"python", "-c", "import nkhost\nnkhost.set_frame_size(20, 10)\nnkhost.set_frame_phase(3)"});
  // The test computes the frame itself from the same size and phase it gave the host, so the three
  // numbers here must match those in the script above.
  const std::vector<std::uint8_t> expected = nkStandInFrame(20, 10, 3);
  const std::string unknownFormat = ": the known ones are .png (PNG) and .rgba (raw RGBA bytes)";
  const struct {
    const char* suffix;
    std::vector<std::string> extra;
    const char* format;  // "png", "rgba", or empty where refused with `refusal`
    // The text after "nkpipe: " with FILE where the path belongs, since the scratch file's name is
    // known only once the loop makes it.
    std::string refusal;
  } cases[] = {
      {".png", {}, "png", ""},
      {".PNG", {}, "png", ""},
      {".rgba", {}, "rgba", ""},
      {".rgba", {"--raw"}, "rgba", ""},
      {".jpg", {}, "", "render cannot tell a format from the name FILE" + unknownFormat},
      {"", {}, "", "render cannot tell a format from the name FILE" + unknownFormat},
      {".png", {"--raw"}, "", "render --raw writes raw RGBA bytes, but FILE names a PNG"},
      {".rgba", {"--count", "2"}, "", "render --count makes a PNG sheet, but FILE names raw bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + (c.extra.empty() ? "" : " " + c.extra[0]));
    nkScratchFile file(c.suffix);
    std::vector<std::string> arguments = {"render", "-o", file.path};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    const nkToolRun run = tool(arguments);
    if (!*c.format) {
      // Works on a copy, as the table is const. Each refusal row holds FILE once; a row without it
      // would make find return npos and replace throw.
      std::string refusal = c.refusal;
      refusal.replace(refusal.find("FILE"), 4, file.path);
      EXPECT_EQ(run.exitCode, kUsageError);
      EXPECT_EQ(run.err, "nkpipe: " + refusal + " (see nkpipe help render)\n");
      // Holds because nkScratchFile only reserves a name until something is written to it, so a
      // file found here was made by the tool.
      EXPECT_NE(::access(file.path.c_str(), F_OK), 0) << "a refused name was written";
    } else if (std::string(c.format) == "png") {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      const nkPng png = nkReadPng(file.path);
      ASSERT_TRUE(png.valid) << png.problem;
      EXPECT_TRUE(png.pixels == expected);
    } else {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      // Byte for byte and nothing more: 20 x 10 pixels of 4 bytes are 800 bytes, with no header
      // before them.
      EXPECT_EQ(file.text(), std::string(expected.begin(), expected.end()));
    }
  }
}

TEST_F(ToolWithHost, BinaryOutputIsRefusedOntoATerminal) {
  for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{{}, {"--raw"}}) {
    std::vector<std::string> arguments = {"--pipe", host.pipeName(), "render", "-o", "-"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const nkToolRun run = nkRunToolOnTerminal(arguments, nkTerminalStream::Output);
    EXPECT_EQ(run.exitCode, kUsageError) << run.err;
    EXPECT_EQ(run.err, "nkpipe: standard output is a terminal, where binary output would garble the screen; name a "
                       "file or send it to a program with | (see nkpipe help render)\n");
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

// A result that never reached its file is a failure, whichever command made it.
TEST_F(ToolWithHost, EveryCommandThatCannotWriteItsOutputExitsOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"list"},
      {"list", "--json"},
      {"--pipe", host.pipeName(), "has-scene"},
      {"--pipe", host.pipeName(), "python", "-c", "print('hi')"},
      {"--pipe", host.pipeName(), "render", "-o", "-"},
      {"--pipe", host.pipeName(), "bench", "--frames", "1"},
      {"help"},
      {"render", "--help"},
      {"--version"},
      {"completion", "bash"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    // Names the command in a failure. The lines longer than two words begin with "--pipe NAME", so
    // their command is word 2; in the shorter ones it is word 0.
    SCOPED_TRACE(arguments[arguments.size() > 2 ? 2 : 0]);
    // /dev/full opens normally and fails each write with ENOSPC. Short output may sit in a buffer
    // until the end, so the tool passes only if it also checks the last flush.
    const nkToolRun run = nkRunToolInto("/dev/full", arguments);
    EXPECT_EQ(run.exitCode, kFileError) << run.err;
    const std::string reason = "nkpipe: cannot write standard output: No space left on device\n";
    // Without this guard a shorter text would make the subtraction below wrap round, and substr
    // would throw instead of showing what came. Only the ending is compared, so a command may have
    // written other lines before the reason.
    ASSERT_GE(run.err.size(), reason.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - reason.size()), reason) << run.err;
  }
}

TEST(Tool, NoRunningHostExitsThree) {
  const std::string base = nkTestName("toolnone");
  // Four ways to find nothing: no host under the base, no pipe of that exact name, a process that
  // has no pipe of this base, and a name with a "/", which no pipe can have. The last one counts
  // as "no host" too, not as wrong use.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--name", base, "has-scene"},
           {"--pipe", base + "_exact", "is-running"},
           {"--pid", "1", "--name", base, "render", "-o", "/tmp/never.png"},
           {"--pipe", "no/such", "has-scene"},
       }) {
    const nkToolRun run = nkRunTool(arguments);
    EXPECT_EQ(run.exitCode, kNoHost) << run.err;
    EXPECT_EQ(run.err.rfind("nkpipe: ", 0), 0u) << run.err;
  }
}

// A pipe is there, but its objects are of a build this tool cannot read: not "no host".
TEST(Tool, PipeOfAnotherBuildExitsSevenNamingTheVersions) {
  const nkScopedTestName pipe("toolotherbuild");
  // The next version number goes with this build's own table size, so the version is the only
  // thing the tool can object to.
  nkPlantControlBlock(pipe, nkPipeEndsTable::kVersion + 1, sizeof(nkPipeEndsTable));
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--pipe", pipe.name(), "has-scene"},
           {"--pipe", pipe.name(), "python", "-c", "print('never')"},
       }) {
    const nkToolRun run = nkRunTool(arguments);
    EXPECT_EQ(run.exitCode, kBadReply) << run.err;
    EXPECT_EQ(run.err.rfind("nkpipe: cannot use pipe " + pipe.name() + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("is of version " + std::to_string(nkPipeEndsTable::kVersion + 1)), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("the pipe's objects are of another version\n"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

TEST_F(ToolWithHost, ScriptFromTextFileAndStandardInputRunsInTheHost) {
  // A fresh host has no scene, so each later "true" is owed to the script sent just before it. The
  // steps build on each other: text and file set up the scene and the controller, and the script
  // on standard input undoes both.
  EXPECT_EQ(tool({"has-scene"}).out, "false\n");
  nkToolRun run = tool({"python", "-c", "import nkhost\nnkhost.load_scene()"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.out.empty());
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_EQ(tool({"has-scene"}).out, "true\n");

  nkScratchFile file(".py");
  file.write("import nkhost\nnkhost.start_controller()\n");
  run = tool({"python", file.path});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  run = tool({"is-running"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "true\n");

  run = tool({"python", "-"}, "import nkhost\nnkhost.stop_controller()\nnkhost.clear_scene()\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(tool({"is-running"}).out, "false\n");
  EXPECT_EQ(tool({"has-scene"}).out, "false\n");
}

TEST_F(ToolWithHost, OptionsTakeValuesAfterAnEqualsSignAndMayFollowTheCommand) {
  // Calls nkRunTool directly, because tool() would put its own --pipe in front and hide whether
  // the spelling under test works. The last row gives no full name: pid and base together must
  // lead to the same host.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--pipe=" + host.pipeName(), "has-scene"},
           {"has-scene", "--pipe", host.pipeName()},
           {"--timeout=2000", "has-scene", "--pipe=" + host.pipeName(), "-q"},
           {"has-scene", "--timeout", "none", "--pipe", host.pipeName()},
           {"--pid=" + std::to_string(host.pid()), "--name=" + base, "has-scene"},
       }) {
    const nkToolRun run = nkRunTool(arguments);
    EXPECT_EQ(run.exitCode, 0) << arguments[0] << ": " << run.err;
    EXPECT_EQ(run.out, "false\n") << arguments[0];
  }
}

TEST_F(ToolWithHost, DoubleDashEndsTheOptionsSoAFileNameMayStartWithADash) {
  // Relative to the test's working directory, so that the name itself starts with "-".
  nkScratchFile file(".py", "-");
  file.write("import nkhost\nnkhost.load_scene()\n");
  // Without "--" the leading dash makes the path an option, and the line is refused before the
  // script is sent.
  EXPECT_EQ(tool({"python", file.path}).exitCode, kUsageError);
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"python", "--", file.path}, {"--", "python", file.path}}) {
    // The scene is cleared before each round, so the "true" below can come only from this round's
    // script and not from the one before.
    ASSERT_EQ(tool({"python", "-c", "import nkhost\nnkhost.clear_scene()"}).exitCode, 0);
    const nkToolRun run = tool(arguments);
    EXPECT_EQ(run.exitCode, 0) << arguments[0] << ": " << run.err;
    EXPECT_EQ(tool({"has-scene"}).out, "true\n") << arguments[0];
  }
  // The command itself may follow "--".
  const nkToolRun query = tool({"-q", "--", "has-scene"});
  EXPECT_EQ(query.exitCode, 0) << query.err;
  EXPECT_EQ(query.out, "true\n");
}

// After "--" every word is the command or its operand as it stands, never an option.
TEST(ToolConventions, WordsAfterDoubleDashAreNoOptions) {
  // "--list" after "--" is looked up as a command, hence "unknown command" and not "unknown
  // option". Where two words are too many, as with x and y, the first is the one named.
  const UsageErrorCase cases[] = {
      {{"--", "list", "-q"}, "unexpected argument \"-q\" (see nkpipe help list)"},
      {{"list", "--", "-q"}, "unexpected argument \"-q\" (see nkpipe help list)"},
      {{"python", "a.py", "--", "--timeout=5"}, "unexpected argument \"--timeout=5\" (see nkpipe help python)"},
      {{"list", "x", "--", "y"}, "unexpected argument \"x\" (see nkpipe help list)"},
      {{"--", "--list"}, "unknown command \"--list\"; did you mean \"list\"? (see nkpipe help)"},
  };
  for (const UsageErrorCase& c : cases) expectUsageError(c);
}

TEST_F(ToolWithHost, FailingScriptExitsEightWithItsTracebackOnStandardError) {
  const nkToolRun run = tool({"python", "-c", "import nkhost\nnkhost.load_scene()\nraise ValueError(\"boom\")"});
  EXPECT_EQ(run.exitCode, kScriptFailed) << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
  const std::size_t traceback = run.err.find("Traceback (most recent call last):");
  // An ASSERT, because the next search starts at this position: the error's own line has to follow
  // the traceback's heading.
  ASSERT_NE(traceback, std::string::npos) << run.err;
  EXPECT_NE(run.err.find("ValueError: boom", traceback), std::string::npos) << run.err;
  // The script ran up to its failure, and the host goes on.
  EXPECT_EQ(tool({"has-scene"}).out, "true\n");
}

struct ScriptOutputCase {
  const char* label;
  std::string script;
  int exitCode;
  std::string out;
  std::string errStart;  // what the tool's standard error begins with
};

TEST_F(ToolWithHost, ScriptOutputGoesToTheToolsStreamsAndItsResultOnALineOfItsOwn) {
  // A result goes out as JSON, so ['a'] turns its quotes into double ones; a set has no JSON form
  // and comes as Python shows it. Output that lacks a line end gets one before the result. The
  // failing script sets result = 1 before it raises, and that result is not printed.
  const ScriptOutputCase cases[] = {
      {"output and a result", "print(\"hi\")\nresult = 41 + 1", 0, "hi\n42\n", ""},
      {"output without a line end", "print('partial', end='')\nresult = [1, 'a']", 0, "partial\n[1, \"a\"]\n", ""},
      {"a result without JSON form", "import sys\nsys.stderr.write('careful\\n')\nresult = {1}", 0, "{1}\n",
       "careful\n"},
      {"neither", "x = 1", 0, "", ""},
      {"a failure", "print('before')\nimport sys\nsys.stderr.write('warned\\n')\nresult = 1\n1 / 0", kScriptFailed,
       "before\n", "warned\nnkpipe: the script failed in the host of pipe "},
  };
  for (const ScriptOutputCase& c : cases) {
    SCOPED_TRACE(c.label);
    const nkToolRun run = tool({"python", "-c", c.script});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(run.out, c.out);
    // An empty errStart means standard error must be empty. It needs a branch of its own, since a
    // comparison of beginnings would accept any text for it.
    if (c.errStart.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.err.substr(0, c.errStart.size()), c.errStart) << run.err;
    }
  }
  const nkToolRun failed = tool({"python", "-c", cases[4].script});
  EXPECT_NE(failed.err.find("line 5, in <module>\nZeroDivisionError: division by zero\n"), std::string::npos)
      << failed.err;
}

// A file that never ends is read only up to its first NUL byte.
TEST_F(ToolWithHost, ScriptWithANulByteIsRefusedAndNothingOfItRuns) {
  nkScratchFile file(".py");
  // The length is given because a constructor from a plain literal would stop at the NUL. The two
  // script lines take 14 and 20 bytes, so the NUL is at byte 34, counted from 0, and the whole is
  // 36 bytes.
  file.write(std::string("import nkhost\nnkhost.load_scene()\n\0\n", 36));
  for (const auto& [path, where] : {std::pair<std::string, const char*>{file.path, "at byte 34"}, {"/dev/zero", "at byte 0"}}) {
    SCOPED_TRACE(path);
    const nkToolRun run = tool({"python", path});
    EXPECT_EQ(run.exitCode, kRequestFailed) << run.err;
    EXPECT_NE(run.err.find(std::string("holds a NUL byte ") + where), std::string::npos) << run.err;
    // load_scene() stands before the NUL byte, so a host that had run even the part up to it would
    // have a scene now.
    EXPECT_EQ(tool({"has-scene"}).out, "false\n");
  }
}

TEST(Tool, HostThatCannotReportOutcomesGetsTheScriptPlainlyWithANote) {
  const std::string name = nkTestName("tool") + "_plain";
  {
    // A host end that advertises nothing.
    nkMessagePipe hostEnd(name);
    // Opened before the tool runs, so that this end takes the host's side and the tool finds a
    // pipe to attach to.
    ASSERT_TRUE(hostEnd.open());
    const nkToolRun run = nkRunTool({"--pipe", name, "python", "-c", "x = 1"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "nkpipe: the host of pipe " + name + " cannot report a script's outcome; sending it unchecked\n");
    std::string key;
    std::string value;
    nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
    // The tool has already ended by now. An unchecked script is only put into the queue, so it
    // exits 0 without waiting for the host, and the message is still there to be received.
    ASSERT_TRUE(hostEnd.receive(message, 20000));
    EXPECT_EQ(key, kPythonKey);
    EXPECT_EQ(value, "x = 1");
    EXPECT_EQ(hostEnd.pendingMessages(), 0u);
  }
  // Checked after the block, because the objects are removed when hostEnd goes out of scope.
  EXPECT_FALSE(nkSharedObjectsExist(name));
}

TEST_F(ToolWithHost, ScriptFileThatCannotBeReadExitsOne) {
  // The two paths fail at different steps, and the message must say which: the missing file cannot
  // be opened, while a directory opens for reading and fails at the first read.
  const struct {
    const char* path;
    const char* reason;
  } cases[] = {
      {"/nonexistent/script.py", "cannot open /nonexistent/script.py: No such file or directory"},
      {"/", "cannot read /: Is a directory"},
  };
  for (const auto& c : cases) {
    const nkToolRun run = tool({"python", c.path});
    EXPECT_EQ(run.exitCode, kFileError) << c.path << ": " << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
  }
}

TEST_F(ToolWithHost, PipeIsFoundByPidOrAsTheOnlyHostOfItsBase) {
  nkToolRun run = nkRunTool({"--pid", std::to_string(host.pid()), "--name", base, "python", "-c",
                             "import nkhost\nnkhost.load_scene()"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The name alone is enough because nkTestName gives this test a base of its own, so one host
  // matches. The scene was loaded by way of the pid; seeing it here shows that both ways reach the
  // same host.
  run = nkRunTool({"--name", base, "has-scene"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "true\n");
}

TEST_F(ToolWithHost, ListShowsTheHostAliveWithItsPid) {
  const nkToolRun run = nkRunTool({"list"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::string row;
  // The line end before and the space after make this the row of exactly this pipe, not of one
  // whose name merely contains it. The pid below is searched between spaces for the same reason:
  // 123 must not match 1234.
  std::size_t at = run.out.find("\n" + host.pipeName() + " ");
  ASSERT_NE(at, std::string::npos) << run.out;
  row = run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
  EXPECT_NE(row.find(" " + std::to_string(host.pid()) + " "), std::string::npos) << row;
  EXPECT_NE(row.find(" alive "), std::string::npos) << row;
  EXPECT_EQ(row.substr(row.size() - 1), "-") << row;
}

// A name is whatever bytes its maker chose: a row shows its control characters and
// backslashes escaped, so a name cannot add rows or drive the terminal.
TEST(ToolPrintsNames, ListEscapesWhatANameCannotShowInARow) {
  const std::string tail = nkTestName("odd");
  // Holds a backslash followed by n, a real line end and an escape sequence. Shown, the backslash
  // is doubled and the line end becomes \n, so the two cannot be taken for each other.
  const std::string name = "x\\n" + tail + "\n\x1b[2J";
  const std::string shown = "x\\\\n" + tail + "\\n\\x1b[2J";
  nkMessagePipe end(name, nkPipeRole::Host);
  ASSERT_TRUE(end.open());
  const nkToolRun list = nkRunTool({"list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("\n" + shown + " "), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find(name), std::string::npos) << list.out;
}

TEST_F(ToolWithHost, ListJsonNamesTheLiveHost) {
  // Stays attached for the whole test. The host gives this client a private channel, so below the
  // pipe itself is expected to show no peer while its list of channels has one entry.
  nkPeerClient attached(host.pipeName());
  const nkToolRun run = nkRunTool({"list", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const nlohmann::json pipes = nlohmann::json::parse(run.out);
  ASSERT_TRUE(pipes.is_array()) << run.out;
  // Other pipes may exist on the machine while this runs, so the host's entry is looked up by name
  // and the array's length is not checked.
  const auto entry = std::find_if(pipes.begin(), pipes.end(),
                                  [&](const nlohmann::json& pipe) { return pipe.at("name") == host.pipeName(); });
  ASSERT_NE(entry, pipes.end()) << run.out;
  EXPECT_EQ(entry->at("pid"), host.pid());
  EXPECT_EQ(entry->at("host"), "alive");
  EXPECT_EQ(entry->at("peerAttached"), false);
  EXPECT_EQ(entry->at("channels"), nlohmann::json(nkHostChannels(host.pid())));
  EXPECT_EQ(entry->at("channels").size(), 1u);
  for (const nlohmann::json& pipe : pipes) {
    EXPECT_TRUE(pipe.at("pid").is_null() || pipe.at("pid").is_number_integer()) << pipe;
  }
}

TEST_F(ToolWithHost, RenderWritesAValidPngOfTheFrame) {
  tool({"python", "-c", "import nkhost\nnkhost.set_frame_size(320, 200)\nnkhost.set_frame_phase(5)"});
  nkScratchFile file(".png");
  const nkToolRun run = tool({"render", "-o", file.path});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_EQ(run.err, "wrote " + file.path + ": 320x200 RGBA PNG\n");
  const nkPng png = nkReadPng(file.path);
  ASSERT_TRUE(png.valid) << png.problem;
  EXPECT_EQ(png.width, 320);
  EXPECT_EQ(png.height, 200);
  EXPECT_TRUE(png.pixels == nkStandInFrame(320, 200, 5));
}

TEST_F(ToolWithHost, RenderToStandardOutputWritesOnlyTheImageThere) {
  tool({"python", "-c", "import nkhost\nnkhost.set_frame_size(64, 30)\nnkhost.set_frame_phase(2)"});
  const std::vector<std::uint8_t> expected = nkStandInFrame(64, 30, 2);
  struct Case {
    std::vector<std::string> arguments;
    bool raw;
    std::string status;
  };
  for (const Case& c : std::vector<Case>{
           {{"render", "-o", "-"}, false, "wrote standard output: 64x30 RGBA PNG\n"},
           {{"render", "--raw", "--output=-"}, true, "wrote standard output: 64x30 raw RGBA bytes\n"},
           {{"-q", "render", "-o", "-"}, false, ""},
           {{"render", "--quiet", "-o", "-", "--raw"}, true, ""},
       }) {
    const nkToolRun run = tool(c.arguments);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, c.status);
    if (c.raw) {
      // The status line goes to standard error, so standard output can be compared whole: 64 x 30
      // x 4 = 7680 bytes.
      EXPECT_EQ(run.out, std::string(expected.begin(), expected.end()));
      continue;
    }
    // nkReadPng takes a path, so the bytes caught from standard output go through a scratch file
    // first.
    nkScratchFile file(".png");
    file.write(run.out);
    const nkPng png = nkReadPng(file.path);
    ASSERT_TRUE(png.valid) << png.problem;
    EXPECT_EQ(png.width, 64);
    EXPECT_EQ(png.height, 30);
    EXPECT_TRUE(png.pixels == expected);
  }
}

TEST_F(ToolWithHost, RenderRawWritesThePixelBytes) {
  // An odd width would bring out padding at the row ends: 33 pixels are 132 bytes, and 17 rows
  // must make exactly 2244. The phase is not set, so the expected frame is the one at phase 0.
  tool({"python", "-c", "import nkhost\nnkhost.set_frame_size(33, 17)"});
  nkScratchFile file(".rgba");
  const nkToolRun run = tool({"render", "--raw", "-o", file.path});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::uint8_t> expected = nkStandInFrame(33, 17, 0);
  EXPECT_EQ(file.text(), std::string(expected.begin(), expected.end()));
}

// Frames of a running controller, one phase apart: the sheet's tiles in rows of
// ceil(sqrt(N)), 4 pixels apart, each byte for byte the frame at its phase except
// for the number drawn in its top-left corner.
TEST_F(ToolWithHost, ContactSheetShowsEachFrameAtItsPhaseWithItsNumber) {
  constexpr std::int32_t kWidth = 96;
  constexpr std::int32_t kHeight = 64;
  constexpr int kCount = 7;
  // ceil(sqrt(7)) = 3. Seven tiles in three columns also need three rows, which is the 3 in
  // sheetHeight; both depend on kCount.
  constexpr int kColumns = 3;
  constexpr std::uint64_t kFirstPhase = 40;
  // Where a number may be drawn: the font is 3 x 5, one image pixel to a font pixel
  // on frames this small, a digit's box well inside this corner.
  constexpr std::int32_t kCornerWidth = 12;
  constexpr std::int32_t kCornerHeight = 10;
  // The size and the phase are written out in the script and must be changed together with kWidth,
  // kHeight and kFirstPhase.
  tool({"python", "-c",
        "import nkhost\nnkhost.set_frame_size(96, 64)\nnkhost.set_frame_phase(40)\nnkhost.start_controller()"});
  nkScratchFile file(".png");
  const nkToolRun run = tool({"render", "--count", std::to_string(kCount), "--every", "3", "-o", file.path});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // One margin of 4 on the left, then each tile brings its own gap: 4 + 3 x 100 = 304 wide, and 4
  // + 3 x 68 = 208 high.
  const std::int32_t sheetWidth = 4 + kColumns * (kWidth + 4);
  const std::int32_t sheetHeight = 4 + 3 * (kHeight + 4);
  EXPECT_EQ(run.err, "wrote " + file.path + ": 7 frames on a " + std::to_string(sheetWidth) + "x" +
                         std::to_string(sheetHeight) + " RGBA PNG\n");
  const nkPng sheet = nkReadPng(file.path);
  ASSERT_TRUE(sheet.valid) << sheet.problem;
  ASSERT_EQ(sheet.width, sheetWidth);
  ASSERT_EQ(sheet.height, sheetHeight);
  auto pixelAt = [&](std::int32_t x, std::int32_t y) {
    const std::uint8_t* at = &sheet.pixels[(static_cast<std::size_t>(y) * sheetWidth + x) * 4];
    return std::vector<std::uint8_t>(at, at + 4);
  };
  for (int tile = 0; tile < kCount; ++tile) {
    // Tile n must show phase 40 + n, so a frame fetched twice or a phase left out shows up as a
    // mismatch from that tile on.
    const std::vector<std::uint8_t> frame = nkStandInFrame(kWidth, kHeight, kFirstPhase + tile);
    // Tiles fill row by row. Tile 5 is in column 2 of row 1, so it begins at x = 4 + 2 x 100 = 204
    // and y = 4 + 68 = 72.
    const std::int32_t left = 4 + tile % kColumns * (kWidth + 4);
    const std::int32_t top = 4 + tile / kColumns * (kHeight + 4);
    int differentInCorner = 0;
    for (std::int32_t y = 0; y < kHeight; ++y)
      for (std::int32_t x = 0; x < kWidth; ++x) {
        const std::uint8_t* expected = &frame[(static_cast<std::size_t>(y) * kWidth + x) * 4];
        const bool same = pixelAt(left + x, top + y) == std::vector<std::uint8_t>(expected, expected + 4);
        // Differences inside the corner are counted, since the number is drawn over the frame
        // there; one different pixel outside it ends the test.
        if (x < kCornerWidth && y < kCornerHeight)
          differentInCorner += !same;
        else
          ASSERT_TRUE(same) << "tile " << tile + 1 << " differs from phase " << kFirstPhase + tile << " at " << x
                            << "," << y;
      }
    EXPECT_GT(differentInCorner, 4) << "no number drawn on tile " << tile + 1;
  }
  // The gaps and the tiles past the last frame are background.
  const std::vector<std::uint8_t> background = pixelAt(1, 1);
  // Three places without a frame: (101, 30) between the first two columns, (50, 70) between the
  // first two rows, and (144, 170) inside the eighth tile's place, which seven frames leave empty.
  for (const auto& [x, y] : std::vector<std::pair<std::int32_t, std::int32_t>>{
           {4 + kWidth + 1, 30}, {50, 4 + kHeight + 2}, {4 + 1 * (kWidth + 4) + 40, 4 + 2 * (kHeight + 4) + 30}})
    EXPECT_TRUE(pixelAt(x, y) == background) << x << "," << y;
  // Guards the checks above: the first tile's corner has to differ from what was taken as
  // background.
  EXPECT_TRUE(pixelAt(4, 4) != background);
}

TEST_F(ToolWithHost, RenderToAPlaceThatCannotBeWrittenExitsOne) {
  for (const char* path : {"/nonexistent/dir/frame.png", "/nonexistent/dir/frame.rgba"}) {
    const nkToolRun run = tool({"render", "-o", path});
    EXPECT_EQ(run.exitCode, kFileError) << path;
    EXPECT_EQ(run.err, std::string("nkpipe: cannot create ") + path + ": No such file or directory\n");
  }
}

TEST_F(ToolWithHost, RenderThatFailsToWriteExitsOneAndRemovesOnlyAFileItMade) {
  tool({"python", "-c", "import nkhost\nnkhost.set_frame_size(64, 64)"});
  // A device that refuses every write, named through a link of the test's own, so
  // that a tool that wrongly removed what it could not write would remove the link.
  nkScratchFile full(".full");
  ASSERT_EQ(::symlink("/dev/full", full.path.c_str()), 0) << std::strerror(errno);
  for (const char* flag : {"", "--raw"}) {
    // The suffix .full tells no format, yet a file error is expected and not a usage error. A path
    // that leads to an existing device or FIFO needs no known extension: it gets a PNG, or raw
    // bytes with --raw.
    std::vector<std::string> arguments = {"render", "-o", full.path};
    if (*flag) arguments.push_back(flag);
    const nkToolRun run = tool(arguments);
    EXPECT_EQ(run.exitCode, kFileError) << flag;
    EXPECT_EQ(run.err.rfind("nkpipe: cannot write " + full.path + ": ", 0), 0u) << run.err;
    struct stat link;
    // lstat looks at the link itself, not at the device behind it, and the link is what a wrong
    // removal would take away.
    EXPECT_EQ(::lstat(full.path.c_str(), &link), 0) << flag << ": the link to /dev/full is gone";
  }
}

// A FIFO made for the test, removed afterwards.
class ScratchFifo : public nkScratchFile {
 public:
  // The base class supplies the free name and the removal. A failure is only recorded here,
  // because an ASSERT cannot be used in a constructor.
  ScratchFifo() : nkScratchFile(".fifo") {
    if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path << ": " << std::strerror(errno);
  }
};

std::string readToEnd(int descriptor) {
  std::string bytes;
  char buffer[65536];
  // A read of 0 is the end, which on a FIFO comes once the last writer has closed it. An
  // interrupted read is tried again; another error ends the loop with what has come so far, which
  // the caller then sees as a damaged image.
  for (ssize_t got; (got = ::read(descriptor, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The frame is fetched with the pipe held; the FIFO is waited for with the pipe let
// go, so other peers go on meanwhile, and the reader that comes gets the whole PNG.
TEST_F(ToolWithHost, RenderIntoAFifoWaitsForItsReaderWithThePipeLetGo) {
  tool({"python", "-c", "import nkhost\nnkhost.set_frame_size(64, 30)\nnkhost.set_frame_phase(2)"});
  ScratchFifo fifo;
  {
    // This client asks the host to hold and then leaves with the block, so a peer end seen on the
    // pipe later can only be the tool's.
    nkPeerClient client(host.pipeName());
    host.hold(client);
  }
  std::string png;
  const nkToolRun run = nkRunToolWhile(
      {"--pipe", host.pipeName(), "--timeout", "60000", "render", "-o", fifo.path}, [&](const nkRunningProgram&) {
        // The host answers only once the tool is attached and waits for the frame.
        ASSERT_TRUE(nkWaitUntil([&] { return nkInspectPipe(host.pipeName()).peerEnd; })) << "the tool never attached";
        // The order matters: the tool was seen attached while the host was held, so its letting
        // go, which the next wait looks for, cannot be missed by coming too early.
        host.release();
        ASSERT_TRUE(nkWaitUntil([&] { return !nkInspectPipe(host.pipeName()).peerEnd; })) << "the tool holds the pipe";
        // A second peer is served while the first tool still waits for a reader, since nothing has
        // opened the FIFO yet.
        const nkToolRun other = tool({"has-scene"});
        EXPECT_EQ(other.exitCode, 0) << other.err;
        EXPECT_EQ(other.out, "false\n");
        // Opening for reading blocks until a writer opens the other end, so this is also where the
        // tool's wait for its reader ends.
        const int reader = ::open(fifo.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0) << std::strerror(errno);
        png = readToEnd(reader);
        ::close(reader);
      });
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "wrote " + fifo.path + ": 64x30 RGBA PNG\n");
  nkScratchFile file(".png");
  file.write(png);
  const nkPng image = nkReadPng(file.path);
  ASSERT_TRUE(image.valid) << image.problem;
  EXPECT_TRUE(image.pixels == nkStandInFrame(64, 30, 2));
}

TEST_F(ToolWithHost, RenderIntoAFifoGivesUpAfterTheTimeoutAndExitsOne) {
  // 256000 raw bytes: more than a FIFO holds, so a reader that takes nothing stops the writer.
  tool({"python", "-c", "import nkhost\nnkhost.set_frame_size(320, 200)"});
  const struct {
    const char* label;
    bool readerOpens;
    const char* reason;
  } cases[] = {
      {"no reader", false, "no reader opened it within 200 ms (--timeout)"},
      {"a reader that reads nothing", true, "its reader took nothing within 200 ms (--timeout)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchFifo fifo;
    // O_NONBLOCK lets the open return at once though nobody writes yet; without it the test would
    // block here, before the tool is even started. The descriptor stays open until the tool has
    // ended, because closing it earlier would give the writer a broken pipe instead of a timeout.
    const int reader = c.readerOpens ? ::open(fifo.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    const nkToolRun run = tool({"--timeout", "200", "render", "--raw", "-o", fifo.path});
    if (reader >= 0) ::close(reader);
    EXPECT_EQ(run.exitCode, kFileError) << run.err;
    EXPECT_EQ(run.err, "nkpipe: cannot write " + fifo.path + ": " + c.reason + "\n");
  }
}

// Onto a terminal, the host's control characters cannot drive it: they come as the
// escapes `list` uses, line ends and tabs aside; into a file or a program, as they came.
TEST_F(ToolWithHost, HostTextIsEscapedOntoATerminalAndWrittenAsItCameElsewhere) {
  // The doubled backslashes leave the escapes to Python, so the control characters arise in the
  // host and the command line itself holds none.
  const std::string script =
      "import sys\nprint('a\\x1b[2Jb\\tc\\\\d')\nsys.stderr.write('e\\x07f\\n')\nraise ValueError('\\x1b]0;t\\x07')";
  const std::vector<std::string> arguments = {"--pipe", host.pipeName(), "python", "-c", script};
  const struct {
    const char* label;
    nkTerminalStream terminal;
    std::string out;
    std::string errStart;
    // Only the stream that is a terminal is escaped; the other stays as it came. Unlike a name in
    // `list`, a backslash in the text is not doubled. The bell is written \a here because C++
    // would read "\x07f" as the single character 0x7f.
    std::string errEnd;
  } cases[] = {
      {"piped", nkTerminalStream::None, "a\x1b[2Jb\tc\\d\n", "e\af\nnkpipe: the script failed",
       "ValueError: \x1b]0;t\a\n\n"},
      {"output on a terminal", nkTerminalStream::Output, "a\\x1b[2Jb\tc\\d\n", "e\af\nnkpipe: the script failed",
       "ValueError: \x1b]0;t\a\n\n"},
      {"errors on a terminal", nkTerminalStream::Errors, "a\x1b[2Jb\tc\\d\n", "e\\x07f\nnkpipe: the script failed",
       "ValueError: \\x1b]0;t\\x07\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const nkToolRun run = c.terminal == nkTerminalStream::None ? nkRunTool(arguments)
                                                                : nkRunToolOnTerminal(arguments, c.terminal);
    EXPECT_EQ(run.exitCode, kScriptFailed) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err.substr(0, c.errStart.size()), c.errStart) << run.err;
    ASSERT_GE(run.err.size(), c.errEnd.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - c.errEnd.size()), c.errEnd) << run.err;
  }
}

TEST_F(ToolWithHost, RenderOfAnEmptyFrameAsPngExitsOne) {
  // A PNG cannot have a width of 0, so the tool has the frame but nothing it could write; the
  // message has to name the size.
  tool({"python", "-c", "import nkhost\nnkhost.set_frame_size(0, 10)"});
  nkScratchFile file(".png");
  const nkToolRun run = tool({"render", "-o", file.path});
  EXPECT_EQ(run.exitCode, kFileError);
  EXPECT_NE(run.err.find("0x10"), std::string::npos) << run.err;
}

TEST_F(ToolWithHost, BenchPrintsFramesPerSecondAndFrameTimesAtTheHostsFrameSize) {
  tool({"python", "-c", "import nkhost\nnkhost.set_frame_size(800, 600)"});
  const nkToolRun run = tool({"bench", "--frames", "4"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The figures differ from run to run, so only the count, the size and the fixed words between
  // the figures are checked.
  EXPECT_EQ(run.out.rfind("4 frames of 800x600 in ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find(" frames/s, "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" MB/s; frame time p50 "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" ms, p99 "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" ms CPU and "), std::string::npos) << run.out;
  // Standard error is no terminal here, so no progress.
  EXPECT_TRUE(run.err.empty()) << run.err;
}

TEST_F(ToolWithHost, BenchSharedReadsLentFramesAtTheHostsFrameSize) {
  tool({"python", "-c", "import nkhost\nnkhost.set_frame_size(320, 200)"});
  const nkToolRun run = tool({"bench", "--shared", "--frames", "6"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out.rfind("6 frames of 320x200 in ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("; shared frames, two in flight\n"), std::string::npos) << run.out;
  const nkToolRun json = tool({"bench", "--shared", "--json", "--frames", "2"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out).at("sharedFrames"), true);
}

TEST_F(ToolWithHost, BenchShowsProgressOnlyOnATerminalAndNotWhenQuiet) {
  tool({"python", "-c", "import nkhost\nnkhost.set_frame_size(16, 16)"});
  const std::vector<std::string> arguments = {"--pipe", host.pipeName(), "bench", "--frames", "3"};
  nkToolRun run = nkRunToolOnTerminal(arguments);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err.rfind("\rframe 1 of 3", 0), 0u) << run.err;
  // The progress line is wiped before the result comes.
  EXPECT_EQ(run.err.substr(run.err.size() - 4), "\r\033[K") << run.err;
  EXPECT_EQ(run.out.rfind("3 frames of 16x16 in ", 0), 0u) << run.out;

  std::vector<std::string> quiet = arguments;
  quiet.push_back("-q");
  run = nkRunToolOnTerminal(quiet);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_EQ(run.out.rfind("3 frames of 16x16 in ", 0), 0u) << run.out;
}

// Ctrl-C ends the series, not the figures: the progress line goes, and what was
// measured is printed, with the exit status of an interrupted command.
TEST_F(ToolWithHost, BenchInterruptedPrintsWhatItMeasured) {
  tool({"python", "-c", "import nkhost\nnkhost.set_frame_size(16, 16)"});
  for (const char* mode : {"", "--shared"}) {
    SCOPED_TRACE(mode);
    // Far more frames than the bench can finish before the signal, so it cannot end by itself. The
    // plain mode is the empty string, which is left out below because the tool would take an empty
    // word as an argument.
    std::vector<std::string> arguments = {"--pipe", host.pipeName(), "bench", "--frames", "100000000"};
    if (*mode) arguments.push_back(mode);
    // Runs while the bench does. Waiting for the first progress line ensures that at least one
    // frame was measured when the signal comes.
    const nkToolRun run = nkRunToolOnTerminal(arguments, nkTerminalStream::Errors, [](const nkRunningProgram& bench) {
      ASSERT_TRUE(nkWaitUntil([&] { return bench.errorsSoFar().find("\rframe ") != std::string::npos; }))
          << "no progress shown";
      ::kill(bench.pid(), SIGINT);
    });
    EXPECT_EQ(run.exitCode, 128 + SIGINT) << run.err;
    const std::size_t wiped = run.err.rfind("\r\033[K");
    ASSERT_NE(wiped, std::string::npos) << run.err;
    // What follows the last wipe of the progress line, so none of the progress is mixed into the
    // message.
    const std::string last = run.err.substr(wiped + 4);
    EXPECT_EQ(last.rfind("nkpipe: interrupted after ", 0), 0u) << last;
    // The count depends on timing, so it is read from the message and then used to build the full
    // texts expected. If it says 57, the message must read "after 57 of 100000000 frames" and the
    // figures on standard output must be for 57 frames as well.
    const long measured = std::stol(last.substr(std::string("nkpipe: interrupted after ").size()));
    EXPECT_GE(measured, 1);
    EXPECT_EQ(last, "nkpipe: interrupted after " + std::to_string(measured) + " of 100000000 frames\n");
    EXPECT_EQ(run.out.rfind(std::to_string(measured) + " frames of 16x16 in ", 0), 0u) << run.out;
  }
  // The host goes on serving.
  EXPECT_EQ(tool({"has-scene"}).out, "false\n");
}

// A private channel lets another peer change the host's frame size while bench runs:
// bench stops, rather than give figures of one size for frames of another.
TEST_F(ToolWithHost, BenchFailsWhenTheFrameSizeChangesUnderIt) {
  for (const char* mode : {"", "--shared"}) {
    SCOPED_TRACE(mode);
    // Set again in each round, because the round before left the host at 8x4.
    tool({"python", "-c", "import nkhost\nnkhost.set_frame_size(16, 16)"});
    std::vector<std::string> arguments = {"--pipe", host.pipeName(), "bench", "--frames", "100000000"};
    if (*mode) arguments.push_back(mode);
    const nkToolRun run = nkRunToolOnTerminal(arguments, nkTerminalStream::Errors, [&](const nkRunningProgram& bench) {
      ASSERT_TRUE(nkWaitUntil([&] { return bench.errorsSoFar().find("\rframe ") != std::string::npos; }))
          << "no progress shown";
      EXPECT_EQ(tool({"python", "-c", "import nkhost\nnkhost.set_frame_size(8, 4)"}).exitCode, 0);
      // If the bench does not notice the change within 10 s, the signal ends it, so the test fails
      // on the status below instead of running on for the remaining frames.
      if (!nkWaitUntil([&] { return bench.errorsSoFar().find("nkpipe: bench: ") != std::string::npos; }, 10s))
        ::kill(bench.pid(), SIGINT);
    });
    EXPECT_EQ(run.exitCode, kFileError) << run.out << run.err;
    EXPECT_NE(run.err.find("is 8x4, the first was 16x16"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(ToolWithHost, BenchJsonHoldsTheRateAndOrderedPercentiles) {
  tool({"python", "-c", "import nkhost\nnkhost.set_frame_size(40, 25)"});
  // One frame is the edge case, where both percentiles must be that frame's time; fifty give them
  // room to differ.
  for (const char* frames : {"1", "50"}) {
    const nkToolRun run = tool({"bench", "--json", "--frames=" + std::string(frames)});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const nlohmann::json result = nlohmann::json::parse(run.out);
    EXPECT_EQ(result.at("frames"), std::stol(frames));
    EXPECT_EQ(result.at("width"), 40);
    EXPECT_EQ(result.at("height"), 25);
    const double seconds = result.at("seconds");
    const double framesPerSecond = result.at("framesPerSecond");
    EXPECT_GT(seconds, 0);
    EXPECT_NEAR(framesPerSecond * seconds, std::stod(frames), 1e-6);
    // A frame is 40 x 25 x 4 = 4000 bytes and a megabyte is 10^6 bytes, so 1000 frames/s would be
    // 4 MB/s.
    EXPECT_NEAR(result.at("megabytesPerSecond").get<double>(), framesPerSecond * 40 * 25 * 4 / 1e6, 1e-6);
    const double p50 = result.at("frameMs").at("p50");
    const double p99 = result.at("frameMs").at("p99");
    EXPECT_GT(p50, 0);
    EXPECT_LE(p50, p99);
    // No single frame takes longer than all of them; the sum is rounded, hence the margin.
    EXPECT_LE(p99, seconds * 1000 + 1e-6);
    // One thread waits for each frame: its CPU time cannot pass the frames' time (beside
    // a clock tick of rounding), and it took some.
    const double cpuMs = result.at("perFrame").at("cpuMs");
    EXPECT_GT(cpuMs, 0);
    // cpuMs is an average per frame, so it is multiplied by the number of frames before it is held
    // against the whole time. The 10 ms are the clock tick's margin.
    EXPECT_LE(cpuMs * std::stod(frames), seconds * 1000 + 10);
    if (std::string(frames) == "1") {
      EXPECT_EQ(p50, p99);
    }
  }
}

TEST_F(ToolWithHost, HostThatDoesNotPollExitsFiveAfterTheTimeout) {
  {
    nkPeerClient client(host.pipeName());
    host.hold(client);
  }
  // This host lends frames in shared memory; what a failure names is still what the
  // caller asked for.
  const struct {
    std::vector<std::string> arguments;
    const char* request;
  } cases[] = {{{"--timeout", "200", "has-scene"}, "hasScene"},
               {{"--timeout", "200", "render", "-o", "/tmp/never.png"}, "renderImage"}};
  std::vector<nkToolRun> runs;
  // All tools run before the host is released and before anything is checked, so each of them
  // meets a host that does not answer, and a failed check cannot leave the host held.
  for (const auto& c : cases) runs.push_back(tool(c.arguments));
  host.release();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].exitCode, kTimeout) << runs[i].err;
    EXPECT_EQ(runs[i].err, "nkpipe: the host of pipe " + host.pipeName() + " did not answer \"" + cases[i].request +
                               "\" within 200 ms: it may be busy in a script or not polling (see its error stream)\n");
  }
}

TEST_F(ToolWithHost, RenderFromAHostWithoutRenderWidgetExitsNine) {
  tool({"python", "-c", "import nkhost\nnkhost.set_render_widget(False)"});
  // The host answers, but with a refusal, so this is neither a timeout nor a missing host. The
  // path is not expected to be written.
  const nkToolRun run = tool({"render", "-o", "/tmp/never.png"});
  EXPECT_EQ(run.exitCode, kRequestFailed);
  EXPECT_NE(run.err.find("no render widget"), std::string::npos) << run.err;
}

TEST(Tool, SecondPeerOfAHostWithoutChannelsExitsSix) {
  // With no private channels to give out, the pipe itself is the one place for a peer, and the
  // client below keeps it until the test ends.
  nkHostProcess host(nkTestName("tool"), {"--channels", "0"});
  nkPeerClient attached(host.pipeName());
  const nkToolRun run = nkRunTool({"--pipe", host.pipeName(), "is-running"});
  EXPECT_EQ(run.exitCode, kBusy) << run.err;
  EXPECT_EQ(run.err, "nkpipe: another peer is attached to pipe " + host.pipeName() + "\n");
}

TEST_F(ToolWithHost, HostKilledWhileTheToolWaitsExitsFour) {
  // The tool gives up waiting for the script's outcome; the host stays busy.
  tool({"--timeout", "100", "python", "-c", "import time\nprint('busy', flush=True)\ntime.sleep(60)"});
  // The line comes from the script itself, so the host is known to be inside it and will not
  // answer the next request.
  ASSERT_EQ(host.nextLine(), "busy");
  // launch::async gives the tool a thread of its own; a deferred call would start only at get(),
  // after the host was killed. The limit of 30 s is long, so that the tool ends by noticing the
  // death (4) and not by running out of time (5).
  auto waiting = std::async(std::launch::async, [&] { return tool({"--timeout", "30000", "has-scene"}); });
  // Kill the host only once the tool is attached, so the tool is the one that waits.
  EXPECT_TRUE(nkWaitUntil([&] { return nkInspectPipe(host.pipeName()).peerEnd; })) << "the tool never attached";
  // SIGKILL leaves the host no chance to close its end or tell its peer, so the tool has to find
  // out by itself that the process is gone.
  host.signal(SIGKILL);
  EXPECT_TRUE(host.waitForExit().killedBy(SIGKILL));
  const nkToolRun run = waiting.get();
  EXPECT_EQ(run.exitCode, kHostGone) << run.err;
  EXPECT_EQ(run.err, "nkpipe: the host of pipe " + host.pipeName() + " is gone\n");
}

}  // namespace
