/*
 * Pins down the text form of a script report and the limits on its size. A field is a name, a byte
 * count, a line end, that many bytes and another line end, and "end 0" closes the report. Reports
 * go through nkEncode and back through nkDecodeScriptReport, which also gets hand-written values
 * to skip over or refuse. nkBoundScriptReport is tested apart from the encoding: it changes a
 * report in place, cutting long texts and adding a note.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nkScriptReport.h"

namespace {

using Form = nkScriptReport::ResultForm;

// Compares field by field, so that a failure shows which one differs. A field added to the report
// needs its line here, or the round trip goes unchecked for it.
void expectSame(const nkScriptReport& a, const nkScriptReport& b) {
  EXPECT_EQ(a.succeeded, b.succeeded);
  EXPECT_EQ(a.errorType, b.errorType);
  EXPECT_EQ(a.errorMessage, b.errorMessage);
  EXPECT_EQ(a.traceback, b.traceback);
  EXPECT_EQ(a.output, b.output);
  EXPECT_EQ(a.errors, b.errors);
  EXPECT_EQ(a.resultForm, b.resultForm);
  EXPECT_EQ(a.result, b.result);
}

TEST(nkScriptReport, SuccessWithOutputAndResultIsWrittenAsDocumented) {
  nkScriptReport report;
  report.succeeded = true;
  report.output = "hi\n";
  report.resultForm = Form::Json;
  report.result = "42";
  // The count leaves out the line end that closes a field: "hi\n" counts 3, and the closing line
  // end then makes the blank line. Empty texts, such as the errors here, are not written at all.
  EXPECT_EQ(nkEncode(report), "outcome 2\nok\nstdout 3\nhi\n\nresult 2\n42\nend 0\n\n");
}

TEST(nkScriptReport, ReportsSurviveTheirEncodingWhateverBytesTheyHold) {
  nkScriptReport failed;
  failed.errorType = "ZeroDivisionError";
  failed.errorMessage = "division by zero";
  failed.traceback = "Traceback (most recent call last):\n  File \"<string>\", line 1\nZeroDivisionError: division by zero\n";
  // The length is given because the first byte is a zero; 12 also takes in the literal's
  // terminating zero. The text in the middle looks like the closing field, so only a decoder that
  // goes by the count gets past it.
  failed.errors = std::string("\0\n\nend 0\n\n\xff", 12);
  nkScriptReport withRepr;
  withRepr.succeeded = true;
  withRepr.resultForm = Form::Repr;
  withRepr.result = "{1, 2}";
  nkScriptReport bare;
  bare.succeeded = true;
  for (const nkScriptReport& report : {failed, withRepr, bare}) {
    const std::optional<nkScriptReport> decoded = nkDecodeScriptReport(nkEncode(report));
    ASSERT_TRUE(decoded);
    expectSame(*decoded, report);
  }
}

TEST(nkScriptReport, UnknownFieldsAreSkippedInAnyOrder) {
  // The count is what lets a reader pass over a name it does not know: "later 3" says to skip
  // three bytes and their line end. The output comes before the outcome here, so order does not
  // matter either.
  const auto report = nkDecodeScriptReport("stdout 1\nx\nlater 3\nabc\noutcome 6\nfailed\ntype 1\nE\nend 0\n\n");
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->succeeded);
  EXPECT_EQ(report->output, "x");
  EXPECT_EQ(report->errorType, "E");
}

TEST(nkScriptReport, ValuesOutOfFormAreRefused) {
  const char* const cases[] = {
      "",
      "end 0\n\n",                                            // no outcome
      "outcome 2\nok\n",                                      // no end
      "outcome 2\nok\nend 0\n\nx",                            // bytes after the end
      "outcome 2\nok\nend 1\nx\n",                            // an end that holds bytes
      "outcome 3\nyes\nend 0\n\n",                            // no such outcome
      "outcome 2\nok\noutcome 2\nok\nend 0\n\n",              // a field twice
      "outcome 2\nok\nstdout 1\na\nstdout 1\nb\nend 0\n\n",   // a text twice
      "outcome 2\nok\nresult 1\n1\nrepr 1\n1\nend 0\n\n",     // two results
      "outcome 02\nok\nend 0\n\n",                            // a leading zero
      "outcome +2\nok\nend 0\n\n",                            // a sign
      "outcome 2\nokend 0\n\n",                               // no line end after the bytes
      "outcome 2\nok\nstdout 99999999999999999999\nend 0\n\n", // a count past any size
      "outcome 2\nok\nstdout 9\nend 0\n\n",                   // a count past the value
      "Outcome 2\nok\nend 0\n\n",                             // a name not in lower case
      " 2\nok\nend 0\n\n",                                    // no name
  };
  for (const char* value : cases) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(nkDecodeScriptReport(value));
  }
}

TEST(nkScriptReport, FieldsBeyondTheirBoundAreCutAtACharacterWithANote) {
  nkScriptReport report;
  report.succeeded = true;
  // A three-byte character that straddles the bound is left out whole.
  report.output = std::string(kScriptOutputBound - 1, 'a') + "\xe2\x82\xac" + "tail";
  // Exactly as long as the bound allows, so it stays whole and gets no note.
  report.errors = std::string(kScriptOutputBound, 'b');
  report.resultForm = Form::Json;
  // Two bytes over the bound with its brackets: the cut keeps "[" and one digit fewer than the
  // bound.
  report.result = "[" + std::string(kScriptOutputBound, '1') + "]";
  nkBoundScriptReport(report);
  // The note names the bound, not the bytes kept, which are one fewer here.
  EXPECT_EQ(report.output, std::string(kScriptOutputBound - 1, 'a') +
                               "\n[cut: only the first 1048576 bytes of the script's stdout are relayed]\n");
  EXPECT_EQ(report.errors, std::string(kScriptOutputBound, 'b'));
  // Without its closing bracket the result is no longer JSON, so its form changes too.
  EXPECT_EQ(report.resultForm, Form::Repr);
  EXPECT_EQ(report.result, "[" + std::string(kScriptOutputBound - 1, '1') +
                               "\n[cut: only the first 1048576 bytes of the script's result are relayed]\n");
}

TEST(nkScriptReport, AFailuresAccountHasTheSmallerBound) {
  nkScriptReport report;
  // One byte over is enough for a cut, while the traceback below sits on the bound and is kept.
  report.errorMessage = std::string(kScriptAccountBound + 1, 'm');
  report.traceback = std::string(kScriptAccountBound, 't');
  nkBoundScriptReport(report);
  EXPECT_EQ(report.errorMessage, std::string(kScriptAccountBound, 'm') +
                                     "\n[cut: only the first 65536 bytes of the exception's message are relayed]\n");
  EXPECT_EQ(report.traceback, std::string(kScriptAccountBound, 't'));
}

}  // namespace
