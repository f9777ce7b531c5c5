#pragma once

#include <memory>
#include <string>

#include <nkpipe/nkPeerError.h>

namespace nkpipe {

// What a checked script wrote and left behind, as a host of ours relays it. Each text
// is relayed up to 1 MiB (1048576 bytes); beyond that it is cut at a character and
// ends in a note that says so.
struct nkScriptOutput {
  enum class ResultForm { None, Json, Repr };

  std::string out;  // what the script wrote to sys.stdout, UTF-8
  std::string err;  // what it wrote to sys.stderr
  // The value it left in a variable named `result`: JSON text (Json), or Python's
  // repr() where the value has no JSON form or its JSON was cut (Repr); empty (None)
  // when it left none.
  ResultForm resultForm = ResultForm::None;
  std::string result;
};

// A checked script that failed in the host (kind ScriptFailed): the text ends with
// the traceback; the parts are here one by one, with what the script wrote before it
// failed. A host that reports only the outcome gives the traceback alone: the type
// and message are then empty. Each part is relayed up to 64 KiB, cut beyond it with
// a note.
class nkScriptError : public nkPeerError {
 public:
  nkScriptError(const std::string& what, std::string errorType, std::string errorMessage, std::string traceback,
                nkScriptOutput output);

  // The exception's type ("ZeroDivisionError", "json.decoder.JSONDecodeError").
  const std::string& errorType() const noexcept;
  // str() of the exception.
  const std::string& errorMessage() const noexcept;
  // The exception as Python prints it, traceback first.
  const std::string& traceback() const noexcept;
  const nkScriptOutput& output() const noexcept;

 private:
  struct Parts;
  // Shared, so that copying the error never throws.
  std::shared_ptr<const Parts> parts;
};

}  // namespace nkpipe
