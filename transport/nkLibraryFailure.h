#pragma once

#include <string>

#include <boost/interprocess/exceptions.hpp>

// The one place where the shared-object library's exceptions become the transport's
// errors: std::system_error with errno where the system gave one, else the pipe's own
// category (nkPipeError.h). No other part of the transport lets one out, and no
// caller decides by the library's types. `inUse` is true for an object an end is
// already using, where any failure loses the pipe.

// Throws the translation of `error` on `object`.
[[noreturn]] void nkFailFromLibrary(const boost::interprocess::interprocess_exception& error,
                                    const std::string& object, bool inUse);

// Runs `action`, a call into the library on `object`, with its failures translated.
template <class Action>
auto nkFromLibrary(const std::string& object, bool inUse, Action action) -> decltype(action()) {
  try {
    return action();
  } catch (const boost::interprocess::interprocess_exception& error) {
    nkFailFromLibrary(error, object, inUse);
  }
}
