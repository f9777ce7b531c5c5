#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// What a checked script left, as our host reports it (kScriptReportKey) and as the
// module's prologue hands it to the module. The value is a list of fields, each
//   <name> " " <byte count in decimal> "\n" <that many bytes> "\n"
// ended by the field "end" of 0 bytes, with nothing after it. Names are lower-case
// ASCII letters; a reader skips names it does not know and refuses a known name that
// comes twice, a count with a sign or a leading zero, a missing "outcome" or "end".
//   outcome    "ok" or "failed"
//   type       the exception's type: "ZeroDivisionError", "json.decoder.JSONDecodeError"
//   message    str() of the exception
//   traceback  the exception as Python prints it, traceback first
//   stdout     what the script wrote to sys.stdout, UTF-8
//   stderr     what the script wrote to sys.stderr, UTF-8
//   result     the value the script left in `result`, as JSON text
//   repr       instead of "result": repr() of a value that has no JSON form
// Empty texts are left out; "type", "message" and "traceback" come only with
// "failed", "result" or "repr" only with "ok".
struct nkScriptReport {
  enum class ResultForm { None, Json, Repr };

  bool succeeded = false;
  std::string errorType;
  std::string errorMessage;
  std::string traceback;
  std::string output;
  std::string errors;
  ResultForm resultForm = ResultForm::None;
  std::string result;
};

// What the host relays of each field at most; beyond it the field is cut at the start
// of a UTF-8 character and a note saying so is appended (nkBoundScriptReport).
constexpr std::size_t kScriptOutputBound = std::size_t{1} << 20;   // stdout, stderr, result, repr
constexpr std::size_t kScriptAccountBound = std::size_t{1} << 16;  // type, message, traceback

std::string nkEncode(const nkScriptReport& report);
std::optional<nkScriptReport> nkDecodeScriptReport(std::string_view value);

// Cuts every field beyond its bound. A cut JSON result is no JSON any more: it is
// relayed as a repr.
void nkBoundScriptReport(nkScriptReport& report);
