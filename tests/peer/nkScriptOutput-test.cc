#include <nkpipe/nkPeerClient.h>
#include <nkpipe/nkScriptOutput.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "nkMessagePipe.h"
#include "nkScriptReport.h"
#include "nkPeerTestSupport.h"
#include "nkPipeExtensions.h"
#include "nkPipeProtocol.h"
#include "nkTestName.h"

using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;
using nkpipe::nkScriptError;
using nkpipe::nkScriptOutput;

namespace {

using namespace std::chrono_literals;
using Form = nkScriptOutput::ResultForm;

constexpr auto kPatientTimeout = 30s;

// A demo host in a child process and a peer attached to it.
class ScriptOutput : public ::testing::Test {
 protected:
  ScriptOutput() : host(nkTestName("peer")), client(host.pipeName(), kPatientTimeout) {}

  nkScriptOutput run(const std::string& text) {
    std::optional<nkScriptOutput> output = client.runPythonChecked(text);
    EXPECT_TRUE(output);
    return output.value_or(nkScriptOutput{});
  }

  nkHostProcess host;
  nkPeerClient client;
};

struct OutputCase {
  const char* label;
  std::string script;
  std::string out;
  std::string err;
  Form form;
  std::string result;
};

TEST_F(ScriptOutput, ComesBackAsTheScriptLeftIt) {
  const OutputCase cases[] = {
      {"output and a result", "print('hi')\nresult = 41 + 1", "hi\n", "", Form::Json, "42"},
      {"nothing", "x = 1", "", "", Form::None, ""},
      {"both streams", "import sys\nprint('out')\nprint('err', file=sys.stderr)", "out\n", "err\n", Form::None, ""},
      {"a structured result", "result = {'a': [1, 2.5, None, True], 'b': 'x'}", "", "", Form::Json,
       R"({"a": [1, 2.5, null, true], "b": "x"})"},
      {"text beyond ASCII", "result = 'h\\u00e9llo'\nprint('\\u20ac')", "\xe2\x82\xac\n", "", Form::Json,
       "\"h\xc3\xa9llo\""},
      {"a value without JSON form", "result = {1, 2}", "", "", Form::Repr, "{1, 2}"},
      {"not a number", "result = float('nan')", "", "", Form::Repr, "nan"},
      {"a result of None", "result = None", "", "", Form::Json, "null"},
      {"output without a line end", "print('partial', end='')", "partial", "", Form::None, ""},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.label);
    const nkScriptOutput output = run(c.script);
    EXPECT_EQ(output.out, c.out);
    EXPECT_EQ(output.err, c.err);
    EXPECT_EQ(output.resultForm, c.form);
    EXPECT_EQ(output.result, c.result);
  }
}

TEST_F(ScriptOutput, ValuesJsonWouldChangeComeBackAsTheirRepr) {
  const OutputCase cases[] = {
      // JSON would turn these keys into text, and the two 1s into one key twice.
      {"keys that are not text", "result = {1: 'a', '1': 'b'}", "", "", Form::Repr, "{1: 'a', '1': 'b'}"},
      {"a key that is not text deep inside", "result = [{'a': {None: 1}}]", "", "", Form::Repr, "[{'a': {None: 1}}]"},
      {"a tuple and text keys", "result = {'a': (1, 2)}", "", "", Form::Json, R"({"a": [1, 2]})"},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.label);
    const nkScriptOutput output = run(c.script);
    EXPECT_EQ(output.resultForm, c.form);
    EXPECT_EQ(output.result, c.result);
  }
}

TEST_F(ScriptOutput, TextsThatRaiseAnExitOrAnInterruptStillLeaveAReport) {
  // The report is made after the script has ended; what the script's objects raise
  // then must not escape to the host's runner, which a real host may end on.
  const nkScriptOutput exits = run(
      "class Exits:\n"
      "    def __repr__(self): raise SystemExit(1)\n"
      "print('ran')\n"
      "result = Exits()\n");
  EXPECT_EQ(exits.out, "ran\n");
  EXPECT_EQ(exits.resultForm, Form::Repr);
  EXPECT_EQ(exits.result, "<repr() failed: SystemExit>");

  try {
    client.runPythonChecked(
        "class Interrupting(Exception):\n"
        "    def __str__(self): raise KeyboardInterrupt\n"
        "raise Interrupting()\n");
    ADD_FAILURE() << "the script did not fail";
  } catch (const nkScriptError& error) {
    EXPECT_EQ(error.errorType(), "__main__.Interrupting");
    EXPECT_EQ(error.errorMessage(), "<the exception has no printable message>");
  }
  EXPECT_EQ(run("result = 1").result, "1");
}

TEST_F(ScriptOutput, AScriptThatClosesItsChannelLeavesTheFileAtItsNumberAlone) {
  // The script puts a file of its own at the number of the module's channel (as a
  // close and an open would); neither the report nor the module's close may reach it.
  const std::string path = "/tmp/" + host.pipeName() + ".own";
  const std::string opener =
      "import os, builtins\n"
      "channel = next(int(n) for n in os.listdir('/proc/self/fd')\n"
      "               if os.path.exists('/proc/self/fd/' + n) and 'nkCheckedScript' in os.readlink('/proc/self/fd/' + n))\n"
      "opened = os.open('" + path + "', os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)\n"
      "os.dup2(opened, channel)\n"
      "os.close(opened)\n"
      "builtins.own = open(channel, 'w+')\n"
      "own.write('mine'); own.flush()\n"
      "print('ran')\n";
  try {
    client.runPythonChecked(opener);
    ADD_FAILURE() << "the script's report came back through a closed channel";
  } catch (const nkScriptError& error) {
    EXPECT_NE(error.errorMessage().find("closed the descriptor"), std::string::npos) << error.errorMessage();
  }
  EXPECT_EQ(run("import builtins, os\nbuiltins.own.seek(0)\nresult = [builtins.own.read(), os.fstat(builtins.own.fileno()).st_size]")
                .result,
            R"(["mine", 4])");
  client.runPython("import builtins\nbuiltins.own.close()\n");
  EXPECT_EQ(run("result = 2").result, "2");
  ::unlink(path.c_str());
}

struct FailureCase {
  const char* label;
  std::string script;
  std::string type;
  std::string message;
  std::string tracebackEnd;
  bool tracebackHeader;
};

TEST_F(ScriptOutput, FailureCarriesItsPartsAndWhatTheScriptWroteBefore) {
  const FailureCase cases[] = {
      {"an exception", "print('before')\nimport sys\nsys.stderr.write('warned')\n1 / 0", "ZeroDivisionError",
       "division by zero", "  File \"<string>\", line 4, in <module>\nZeroDivisionError: division by zero\n", true},
      {"an exception of a module", "print('before')\nimport sys\nsys.stderr.write('warned')\nimport json\njson.loads('{')",
       "json.decoder.JSONDecodeError", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)",
       "json.decoder.JSONDecodeError: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)\n",
       true},
      {"a syntax error", "print('before')\nimport sys\nsys.stderr.write('warned')\nif if", "SyntaxError",
       "invalid syntax (<string>, line 4)", "SyntaxError: invalid syntax\n", false},
      {"an exit", "print('before')\nimport sys\nsys.stderr.write('warned')\nsys.exit(3)", "SystemExit", "3",
       "SystemExit: 3\n", true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      client.runPythonChecked(c.script);
      ADD_FAILURE() << "the script did not fail";
    } catch (const nkScriptError& error) {
      EXPECT_EQ(error.kind(), nkPeerError::Kind::ScriptFailed);
      EXPECT_EQ(error.errorType(), c.type);
      EXPECT_EQ(error.errorMessage(), c.message);
      const std::string& traceback = error.traceback();
      EXPECT_EQ(traceback.rfind("Traceback (most recent call last):\n", 0) == 0, c.tracebackHeader) << traceback;
      ASSERT_GE(traceback.size(), c.tracebackEnd.size());
      EXPECT_EQ(traceback.substr(traceback.size() - c.tracebackEnd.size()), c.tracebackEnd) << traceback;
      // The prologue's own frame is not shown.
      EXPECT_EQ(traceback.find("_nk_checked_script"), std::string::npos) << traceback;
      EXPECT_NE(std::string(error.what()).find(traceback), std::string::npos);
      // A syntax error stops the script before it writes anything.
      const bool ran = c.type != "SyntaxError";
      EXPECT_EQ(error.output().out, ran ? "before\n" : "");
      EXPECT_EQ(error.output().err, ran ? "warned" : "");
      EXPECT_EQ(error.output().resultForm, Form::None);
    }
  }
  // The client stays in step.
  EXPECT_EQ(run("result = 1").result, "1");
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string failureTraceback(nkPeerClient& client, const std::string& script) {
  try {
    client.runPythonChecked(script);
  } catch (const nkScriptError& error) {
    return error.traceback();
  }
  ADD_FAILURE() << "the script did not fail";
  return "";
}

// The script prints what Python's traceback module makes of the same failure, raised
// from the same line.
TEST_F(ScriptOutput, OrdinaryTracebackIsAsPythonPrintsIt) {
  const std::string script =
      "import traceback\n"
      "def inner(): raise KeyError('k')\n"
      "def outer():\n"
      "    try:\n"
      "        inner()\n"
      "    except KeyError as error:\n"
      "        raise ValueError('v') from error\n"
      "try:\n"
      "    outer()\n";
  const std::string expected =
      run(script + "except ValueError as error:\n    print(''.join(traceback.format_exception(error)), end='')\n").out;
  ASSERT_NE(expected.find("The above exception was the direct cause"), std::string::npos) << expected;
  EXPECT_EQ(failureTraceback(client, script + "finally:\n    pass\n"), expected);
}

// Only the frames at either end of a deep stack and the latest exceptions of a long
// chain are looked at, so a script that raised the recursion limit costs the host
// little to report.
TEST_F(ScriptOutput, TracebackIsBoundedInFramesAndChainedExceptions) {
  constexpr std::size_t kFramesAtEachEnd = 25;
  const std::string deep = failureTraceback(
      client,
      "import sys\nsys.setrecursionlimit(100000)\n"
      "def ping(n): return pong(n + 1)\ndef pong(n): return ping(n + 1)\nping(0)\n");
  EXPECT_EQ(occurrences(deep, "  File \""), 2 * kFramesAtEachEnd) << deep;
  EXPECT_NE(deep.find(" frames left out ...\n  File \"<string>\""), std::string::npos) << deep;
  EXPECT_EQ(deep.rfind("Traceback (most recent call last):\n  File \"<string>\", line 5, in <module>\n", 0), 0u) << deep;
  const std::string end = "RecursionError: maximum recursion depth exceeded\n";
  ASSERT_GE(deep.size(), end.size());
  EXPECT_EQ(deep.substr(deep.size() - end.size()), end);

  const std::string chained = failureTraceback(
      client,
      "error = None\nfor n in range(20):\n    try:\n        raise ValueError(n) from error\n"
      "    except ValueError as caught:\n        error = caught\nraise error\n");
  EXPECT_EQ(chained.rfind("(earlier exceptions of the chain left out)\n", 0), 0u) << chained;
  EXPECT_EQ(occurrences(chained, "Traceback (most recent call last):\n"), 8u) << chained;
  EXPECT_EQ(chained.find("ValueError: 11\n"), std::string::npos) << chained;
  EXPECT_NE(chained.find("ValueError: 12\n\nThe above exception was the direct cause"), std::string::npos) << chained;
  EXPECT_EQ(chained.substr(chained.size() - 15), "ValueError: 19\n");
  // The host goes on.
  EXPECT_EQ(run("result = 1").result, "1");
}

// A message far beyond the bound is cut before the host formats it (which would copy
// all of it again), and still reads as Python prints it, in the message and at the
// traceback's end.
TEST_F(ScriptOutput, MessageBeyondTheBoundIsCutAndReadsAsPythonPrintsIt) {
  try {
    client.runPythonChecked("class Refused(Exception): pass\nraise Refused('m' * (4 << 20))\n");
    ADD_FAILURE() << "the script did not fail";
  } catch (const nkScriptError& error) {
    const std::string cut = std::string(kScriptAccountBound, 'm') + "\n[cut: only the first";
    EXPECT_EQ(error.errorMessage().rfind(cut, 0), 0u) << error.errorMessage().substr(kScriptAccountBound);
    const std::string head = "Traceback (most recent call last):\n  File \"<string>\", line 2, in <module>\nRefused: mmm";
    EXPECT_EQ(error.traceback().rfind(head, 0), 0u) << error.traceback().substr(0, 200);
  }
  EXPECT_EQ(run("result = 1").result, "1");
}

TEST_F(ScriptOutput, ResultIsTheScriptsOwnAndAnEarlierOneIsPutBack) {
  EXPECT_EQ(run("result = 5").result, "5");
  // A script that leaves no result reports none, and the earlier value stays.
  EXPECT_EQ(run("pass").resultForm, Form::None);
  client.runPython("kept = result\n");
  EXPECT_EQ(run("result = kept").result, "5");
  // The same value again is reported again.
  EXPECT_EQ(run("result = 5").result, "5");
  // A failing script reports no result.
  EXPECT_THROW(client.runPythonChecked("result = 6\nraise ValueError()"), nkScriptError);
  client.runPython("kept = result\n");
  EXPECT_EQ(run("result = kept").result, "6");
}

TEST_F(ScriptOutput, ChecksRunInTheNamespaceOfPlainScripts) {
  client.runPython("plain = 7\n");
  EXPECT_EQ(run("checked = plain + 1\nresult = checked").result, "8");
  client.runPython("import nkhost\nnkhost.set_frame_size(checked, 1)\n");
  EXPECT_EQ(client.renderImage().width, 8);
  // The prologue leaves no name of its own behind.
  EXPECT_EQ(run("result = sorted(n for n in globals() if not n.startswith('__'))").result,
            R"(["checked", "nkhost", "plain"])");
}

TEST_F(ScriptOutput, OutputBeyondTheBoundIsCutWithANote) {
  // The host passes the output on to its own streams too; its standard output is a
  // pipe to this test, which must take the line for the host to go on.
  auto passedOn = std::async(std::launch::async, [&] { return host.nextLine(); });
  const nkScriptOutput output = run("import sys\nprint('o' * 3000000)\nsys.stderr.write('e' * 1048577)\nresult = 'r' * 1048576");
  EXPECT_EQ(passedOn.get(), std::string(3000000, 'o'));
  const std::string note = "\n[cut: only the first 1048576 bytes of the script's stdout are relayed]\n";
  EXPECT_EQ(output.out, std::string(1048576, 'o') + note);
  EXPECT_EQ(output.err,
            std::string(1048576, 'e') + "\n[cut: only the first 1048576 bytes of the script's stderr are relayed]\n");
  // Its JSON, with the quotes, is two bytes past the bound: no JSON once cut.
  EXPECT_EQ(output.resultForm, Form::Repr);
  EXPECT_EQ(output.result, "\"" + std::string(1048575, 'r') +
                               "\n[cut: only the first 1048576 bytes of the script's result are relayed]\n");
}

TEST_F(ScriptOutput, AForkedChildOfTheScriptLeavesTheReportToItsParent) {
  // The child writes far more than its parent, so a report of the child's written
  // first and overwritten by the parent's would leave bytes behind that spoil it.
  const nkScriptOutput output = run(
      "import os\n"
      "child = os.fork()\n"
      "if child == 0:\n"
      "    print('child ' * 1000)\n"
      "else:\n"
      "    os.waitpid(child, 0)\n"
      "    print('parent')\n"
      "result = 'child' if child == 0 else 'parent'\n");
  EXPECT_EQ(output.out, "parent\n");
  EXPECT_EQ(output.result, "\"parent\"");
}

// A host of ours from before script reports: it advertises checked scripts alone
// and answers "nk.python" with the outcome; the queries that keep a client in step
// it answers "false".
int earlierHostOfOurs(const std::string& pipeName, nkParentLink& parent) {
  nkMessagePipe end(pipeName, nkPipeRole::Host);
  end.attach();
  end.advertise(kFeatureCheckedScripts | kFeatureFailureReplies);
  parent.writeLine("open");
  for (;;) {
    std::string key;
    std::string value;
    nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
    if (!end.receive(message, 0)) return 1;
    if (key == kIsRunningKey || key == kHasSceneKey) {
      nkPipeMessage answer(key, kFalseValue);
      end.send(answer, 0);
    } else if (key == kCheckedPythonKey) {
      nkPipeMessage outcome(kScriptOutcomeKey, value == "fail" ? "Traceback...\nValueError: x\n" : "ok");
      end.send(outcome, 0);
      parent.writeLine(key);
    } else {
      parent.writeLine(key);
    }
  }
}

TEST(ScriptOutputOfAnEarlierHost, IsTheOutcomeAloneWithoutOutput) {
  // Declared first, so that the objects the killed host leaves go last.
  const nkScopedTestName pipeName("peer");
  nkChildProcess host([&](nkParentLink& parent) { return earlierHostOfOurs(pipeName, parent); });
  ASSERT_EQ(host.answer(), "open");
  {
    nkPeerClient client(pipeName, kPatientTimeout);
    const std::optional<nkScriptOutput> output = client.runPythonChecked("print('hi')\nresult = 1");
    ASSERT_TRUE(output);
    EXPECT_EQ(output->out, "");
    EXPECT_EQ(output->resultForm, Form::None);
    EXPECT_EQ(host.answer(), kCheckedPythonKey);
    try {
      client.runPythonChecked("fail");
      ADD_FAILURE() << "the script did not fail";
    } catch (const nkScriptError& error) {
      EXPECT_EQ(error.errorType(), "");
      EXPECT_EQ(error.traceback(), "Traceback...\nValueError: x\n");
    }
  }
  // The host waits in its receive for ever.
  host.kill();
}

}  // namespace
