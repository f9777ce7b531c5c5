/*
 * Keeps a failed script's error details and output in one shared, immutable block, so copies of
 * the exception share the strings instead of duplicating them.
 */
#include <nkpipe/nkScriptOutput.h>

#include <utility>

namespace nkpipe {

struct nkScriptError::Parts {
  std::string errorType;
  std::string errorMessage;
  std::string traceback;
  nkScriptOutput output;
};

// The by-value arguments are moved into the block; `what` alone goes to the base class.
nkScriptError::nkScriptError(const std::string& what, std::string errorType, std::string errorMessage,
                             std::string traceback, nkScriptOutput output)
    : nkPeerError(Kind::ScriptFailed, what),
      parts(std::make_shared<const Parts>(
          Parts{std::move(errorType), std::move(errorMessage), std::move(traceback), std::move(output)})) {}

// These references point into the shared block and stay valid while some copy of the error lives.
const std::string& nkScriptError::errorType() const noexcept { return parts->errorType; }
const std::string& nkScriptError::errorMessage() const noexcept { return parts->errorMessage; }
const std::string& nkScriptError::traceback() const noexcept { return parts->traceback; }
const nkScriptOutput& nkScriptError::output() const noexcept { return parts->output; }

}  // namespace nkpipe
