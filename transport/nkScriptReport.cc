/*
 * Turns a script's report into counted-field text and back, and shortens oversized reports.
 * Encoding writes the outcome first, then the texts that go with it, and closes with the end
 * field. Decoding pulls fields from a FieldReader until that end field and returns nothing at the
 * first fault, so a caller gets a whole report or none. Bounding is a separate step that neither
 * encoding nor decoding performs.
 */
#include "nkScriptReport.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace {

constexpr std::string_view kOutcome = "outcome";
constexpr std::string_view kType = "type";
constexpr std::string_view kMessage = "message";
constexpr std::string_view kTraceback = "traceback";
constexpr std::string_view kStdout = "stdout";
constexpr std::string_view kStderr = "stderr";
constexpr std::string_view kResult = "result";
constexpr std::string_view kRepr = "repr";
constexpr std::string_view kEnd = "end";
constexpr std::string_view kSucceeded = "ok";
constexpr std::string_view kFailed = "failed";

// More digits than any count that fits in memory; a longer count is refused unread.
constexpr std::size_t kMostCountDigits = 19;

// The count goes ahead of the bytes, so they need no escaping and may hold newlines: the name
// "stdout" with the bytes "hi" becomes "stdout 2\nhi\n".
void put(std::string& out, std::string_view name, std::string_view bytes) {
  out.append(name).push_back(' ');
  out.append(std::to_string(bytes.size())).push_back('\n');
  out.append(bytes).push_back('\n');
}

// A text left out here decodes as the empty string a new report starts with, so nothing is lost.
void putIfAny(std::string& out, std::string_view name, std::string_view bytes) {
  if (!bytes.empty()) put(out, name, bytes);
}

// Reads the fields one by one; any fault of form ends the reading as refused.
class FieldReader {
 public:
  // Borrows the value: the names and bytes handed out point into it and last only as long.
  explicit FieldReader(std::string_view value) : rest(value) {}

  // False at a fault of form; else the next field's name and bytes.
  bool next(std::string_view& name, std::string_view& bytes) {
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos || blank == 0) return false;
    name = rest.substr(0, blank);
    for (const char c : name)
      if (c < 'a' || c > 'z') return false;
    const std::size_t lineEnd = rest.find('\n', blank + 1);
    if (lineEnd == std::string_view::npos) return false;
    const std::string_view count = rest.substr(blank + 1, lineEnd - blank - 1);
    // Nineteen digits always fit in 64 bits, so the parse below cannot overflow. "0" passes, "07"
    // does not.
    if (count.empty() || count.size() > kMostCountDigits || (count.size() > 1 && count[0] == '0')) return false;
    std::uint64_t size = 0;
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), size);
    if (error != std::errc() || end != count.data() + count.size()) return false;
    const std::string_view after = rest.substr(lineEnd + 1);
    // The size must leave room for the closing newline, hence >= and not >. In "stdout 2\nhi\n"
    // the 3 bytes "hi\n" follow the count line, so 2 passes and the byte at index 2 is checked.
    if (size >= after.size() || after[size] != '\n') return false;
    bytes = after.substr(0, size);
    rest = after.substr(size + 1);
    return true;
  }

  bool atEnd() const { return rest.empty(); }

 private:
  std::string_view rest;
};

struct FieldSlot {
  std::string_view name;
  std::string nkScriptReport::*text;
};

// A field's index here is also its bit in the decoder's seen mask.
constexpr std::array<FieldSlot, 5> kTextFields = {{
    {kType, &nkScriptReport::errorType},
    {kMessage, &nkScriptReport::errorMessage},
    {kTraceback, &nkScriptReport::traceback},
    {kStdout, &nkScriptReport::output},
    {kStderr, &nkScriptReport::errors},
}};

// The length of the longest prefix of `text` of at most `bound` bytes that ends
// before a UTF-8 character's continuation byte.
std::size_t characterBoundary(const std::string& text, std::size_t bound) {
  std::size_t cut = bound;
  // The caller's text is longer than bound, so text[cut] exists. With bound 4 and "abcé", byte 4
  // is the second half of é, so the cut moves to 3. Three steps suffice, as a UTF-8 character has
  // at most three continuation bytes.
  for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++step) --cut;
  return cut;
}

bool cut(std::string& text, std::size_t bound, std::string_view what) {
  if (text.size() <= bound) return false;
  text.resize(characterBoundary(text, bound));
  // The note comes on top of the bound, so a cut text ends up longer than bound.
  text.append("\n[cut: only the first ")
      .append(std::to_string(bound))
      .append(" bytes of ")
      .append(what)
      .append(" are relayed]\n");
  return true;
}

}  // namespace

std::string nkEncode(const nkScriptReport& report) {
  std::string out;
  put(out, kOutcome, report.succeeded ? kSucceeded : kFailed);
  if (!report.succeeded) {
    putIfAny(out, kType, report.errorType);
    putIfAny(out, kMessage, report.errorMessage);
    putIfAny(out, kTraceback, report.traceback);
  }
  putIfAny(out, kStdout, report.output);
  putIfAny(out, kStderr, report.errors);
  // Written even when empty, unlike the other texts, because the field's name carries the result
  // form.
  if (report.succeeded && report.resultForm != nkScriptReport::ResultForm::None)
    put(out, report.resultForm == nkScriptReport::ResultForm::Json ? kResult : kRepr, report.result);
  put(out, kEnd, "");
  return out;
}

std::optional<nkScriptReport> nkDecodeScriptReport(std::string_view value) {
  nkScriptReport report;
  FieldReader reader(value);
  bool outcomeSeen = false;
  bool resultSeen = false;
  // One bit per text field of kTextFields, so that none comes twice.
  unsigned seen = 0;
  std::string_view name;
  std::string_view bytes;
  for (;;) {
    if (!reader.next(name, bytes)) return std::nullopt;
    if (name == kEnd) break;
    if (name == kOutcome) {
      if (outcomeSeen || (bytes != kSucceeded && bytes != kFailed)) return std::nullopt;
      outcomeSeen = true;
      report.succeeded = bytes == kSucceeded;
      continue;
    }
    if (name == kResult || name == kRepr) {
      if (resultSeen) return std::nullopt;
      resultSeen = true;
      report.resultForm = name == kResult ? nkScriptReport::ResultForm::Json : nkScriptReport::ResultForm::Repr;
      report.result.assign(bytes);
      continue;
    }
    // A name that matches no slot runs through the loop without effect, which is how unknown
    // fields are skipped.
    for (std::size_t i = 0; i < kTextFields.size(); ++i) {
      if (name != kTextFields[i].name) continue;
      if ((seen & (1u << i)) != 0) return std::nullopt;
      seen |= 1u << i;
      (report.*kTextFields[i].text).assign(bytes);
    }
  }
  if (!outcomeSeen || !bytes.empty() || !reader.atEnd()) return std::nullopt;
  return report;
}

void nkBoundScriptReport(nkScriptReport& report) {
  cut(report.errorType, kScriptAccountBound, "the exception's type");
  cut(report.errorMessage, kScriptAccountBound, "the exception's message");
  cut(report.traceback, kScriptAccountBound, "the traceback");
  cut(report.output, kScriptOutputBound, "the script's stdout");
  cut(report.errors, kScriptOutputBound, "the script's stderr");
  if (cut(report.result, kScriptOutputBound, "the script's result"))
    report.resultForm = nkScriptReport::ResultForm::Repr;
}
