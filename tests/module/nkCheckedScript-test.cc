/*
 * Sends checked scripts from a peer through the module and examines both the reply and what the
 * script runner saw. The module gives the installed runner a prologue, the script itself travels
 * over a channel, and the report written back becomes the one reply. Each test chooses that report
 * through the runner's reportFor, and may make the runner itself fail through succeeded. A script
 * sent under kCheckedPythonKey is answered with a short outcome text, one under kReportedPythonKey
 * with an encoded report.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nkHostStandIn.h"
#include "nkModuleHarness.h"
#include "nkPipeExtensions.h"
#include "nkPipeProtocol.h"
#include "nkPrologueRunner.h"
#include "nkScriptReport.h"
#include "nkTestName.h"

namespace {

std::string reportOf(const nkScriptReport& report) { return nkEncode(report); }

// Leaves succeeded at its default, which the failure cases below rely on being false.
nkScriptReport failure(std::string type, std::string message, std::string traceback) {
  nkScriptReport report;
  report.errorType = std::move(type);
  report.errorMessage = std::move(message);
  report.traceback = std::move(traceback);
  return report;
}

// Checked scripts as the module runs them: through the stand-in host's one script
// service, with a runner that answers the prologue's channel as the prologue would.
// The host (this process) and a peer (a forked process) are on the two ends of a pipe.
class nkCheckedScript : public nkModuleWithPeer {
 protected:
  void SetUp() override {
    nkHostStandIn::installScriptRunner(runner.runner());
    openEnds();
  }

  // The installed callback belongs to the runner member, which is destroyed after TearDown, so the
  // host must let go of it here.
  void TearDown() override { nkHostStandIn::installScriptRunner(nullptr); }

  // Sends the script under `key` and returns the host's one reply to it.
  nkEndMessage answerTo(const std::string& key, const std::string& script) {
    peer.send(key, script);
    std::vector<nkEndMessage> replies = updateUntilReplied(1);
    EXPECT_EQ(replies.size(), 1u);
    // With no reply, the expectation above has already failed; the empty message lets the caller's
    // checks run on without indexing an empty vector.
    return replies.empty() ? nkEndMessage{} : replies[0];
  }

  // Its records pile up over all requests of a test, so the checks after a loop cover every case
  // in it.
  nkPrologueRunner runner;
};

// Where no report came back, runnerSucceeds decides which of the two explanations the peer
// receives.
struct OutcomeCase {
  const char* label;
  std::optional<std::string> report;  // what the runner writes after the script
  bool runnerSucceeds;
  std::string outcome;  // the value of the one reply
};

// A failure is told by its traceback, else by its message, else by a fixed sentence. Success is
// just "ok": the output "hi\n" is not part of this reply. A report that lacks its end counts as
// none at all.
TEST_F(nkCheckedScript, OutcomeReplySaysWhatTheScriptsReportSays) {
  nkScriptReport succeeded;
  succeeded.succeeded = true;
  succeeded.output = "hi\n";
  // Ten bytes over the bound: 65546 go in, 65536 are kept, and the notice of the cut is added on
  // top of the bound.
  const std::string longTraceback(kScriptAccountBound + 10, 't');
  const OutcomeCase cases[] = {
      {"good script", reportOf(succeeded), true, "ok"},
      {"failing script", reportOf(failure("ValueError", "x", "Traceback...\nValueError: x\n")), true,
       "Traceback...\nValueError: x\n"},
      {"failure with only a message", reportOf(failure("", "went wrong", "")), true, "went wrong"},
      {"failure with no account at all", reportOf(failure("", "", "")), true, "the script failed"},
      {"no report though the runner succeeded", std::nullopt, true,
       "the host's script runner ran the checked script's prologue, but no report of the script came back"},
      {"no report and the runner failed", std::nullopt, false,
       "the host's script runner failed on the checked script's prologue before the script's report came back "
       "(see the host's error stream)"},
      {"a report without its end", "outcome 2\nok\n", true,
       "the host's script runner ran the checked script's prologue, but no report of the script came back"},
      {"a traceback beyond the bound", reportOf(failure("E", "m", longTraceback)), true,
       std::string(kScriptAccountBound, 't') + "\n[cut: only the first 65536 bytes of the traceback are relayed]\n"},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Refers to the loop's own c, so it is set anew for each case and used only while answerTo
    // runs.
    runner.reportFor = [&](const std::string&) { return c.report; };
    runner.succeeded = c.runnerSucceeds;
    const nkEndMessage reply = answerTo(std::string(kCheckedPythonKey), "x = 1\n");
    EXPECT_EQ(reply.key, kScriptOutcomeKey);
    EXPECT_EQ(reply.value, c.outcome);
  }
  // One entry per case: the script was read exactly once each time, also where the runner then
  // failed or wrote no report.
  EXPECT_EQ(runner.checked, std::vector<std::string>(std::size(cases), "x = 1\n"));
}

TEST_F(nkCheckedScript, ScriptReachesTheRunnerWholeThroughItsChannelAndNotInThePrologue) {
  // Every byte but NUL, the prologue's own quotes and more than one chunk's worth.
  std::string script = "s = r'''\\''' + \"\"\"\n";
  // 40 rounds of 255 values add 10200 bytes; NUL is left out because such a script is refused.
  for (int i = 0; i < 40; ++i)
    for (int byte = 1; byte < 256; ++byte) script.push_back(static_cast<char>(byte));
  // The smallest complete report: each field states its length, here 2 for "ok", and an end field
  // of length 0 closes it.
  runner.reportFor = [](const std::string&) { return std::string("outcome 2\nok\nend 0\n\n"); };
  EXPECT_EQ(answerTo(std::string(kCheckedPythonKey), script).value, "ok");
  ASSERT_EQ(runner.checked.size(), 1u);
  EXPECT_EQ(runner.checked[0], script);
  ASSERT_EQ(runner.scripts.size(), 1u);
  // The script's first 200 bytes serve as the probe; finding them in the text given to the runner
  // would mean the script had been pasted into the prologue.
  EXPECT_EQ(runner.scripts[0].find(script.substr(0, 200)), std::string::npos);
}

TEST_F(nkCheckedScript, ChannelIsClosedOnceTheScriptReported) {
  runner.reportFor = [](const std::string&) { return std::string("outcome 2\nok\nend 0\n\n"); };
  answerTo(std::string(kCheckedPythonKey), "pass");
  // Needed before the next check, since fcntl on a negative descriptor would also fail with EBADF
  // and pass without any channel having been seen.
  ASSERT_GE(runner.lastChannel, 0);
  // The runner works in this process, so its descriptor number can be probed here; F_GETFD fails
  // once the descriptor is closed.
  EXPECT_EQ(::fcntl(runner.lastChannel, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(nkCheckedScript, ScriptWithANulByteIsRefusedBeforeAnythingRuns) {
  // The lengths are explicit because a string built from the bare literal would stop at the first
  // NUL. Offsets count from 0: "print(1)" fills bytes 0 to 7, so the NUL after it is byte 8, even
  // when it is the last byte.
  const std::pair<std::string, std::size_t> cases[] = {
      {std::string("\0print(1)", 9), 0},
      {std::string("print(1)\0print(2)", 17), 8},
      {std::string("print(1)\0", 9), 8},
  };
  for (const std::string_view key : {kCheckedPythonKey, kReportedPythonKey}) {
    for (const auto& [script, offset] : cases) {
      SCOPED_TRACE(std::string(key) + " " + std::to_string(offset));
      const nkEndMessage reply = answerTo(std::string(key), script);
      EXPECT_EQ(reply.key, kRequestFailedKey);
      EXPECT_EQ(reply.value, "the script's text holds a NUL byte at byte " + std::to_string(offset) +
                                 ": a checked script is run whole or not at all, and nothing of it ran");
    }
  }
  // Six requests, three scripts under two keys, and not even a prologue reached the runner.
  EXPECT_TRUE(runner.scripts.empty());
}

TEST_F(nkCheckedScript, ReportRequestIsAnsweredWithTheWholeReportWithinItsBounds) {
  nkScriptReport written;
  written.succeeded = true;
  // One byte over the bound, the smallest output that has to be cut; the short fields beside it
  // must come through unchanged.
  written.output = std::string(kScriptOutputBound + 1, 'o');
  written.errors = "warned";
  written.resultForm = nkScriptReport::ResultForm::Json;
  written.result = "[1, 2]";
  runner.reportFor = [&](const std::string&) { return reportOf(written); };
  const nkEndMessage reply = answerTo(std::string(kReportedPythonKey), "x = 1");
  EXPECT_EQ(reply.key, kScriptReportKey);
  const std::optional<nkScriptReport> report = nkDecodeScriptReport(reply.value);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->succeeded);
  EXPECT_EQ(report->output, std::string(kScriptOutputBound, 'o') +
                                "\n[cut: only the first 1048576 bytes of the script's stdout are relayed]\n");
  EXPECT_EQ(report->errors, "warned");
  EXPECT_EQ(report->resultForm, nkScriptReport::ResultForm::Json);
  EXPECT_EQ(report->result, "[1, 2]");

  // No report at all is a failure that says so, in the report's own form.
  runner.reportFor = nullptr;
  // The request still gets a report that decodes, so a peer needs no second reply format for this
  // failure.
  const std::optional<nkScriptReport> missing =
      nkDecodeScriptReport(answerTo(std::string(kReportedPythonKey), "x = 1").value);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->succeeded);
  EXPECT_EQ(missing->errorMessage,
            "the host's script runner ran the checked script's prologue, but no report of the script came back");
}

}  // namespace
