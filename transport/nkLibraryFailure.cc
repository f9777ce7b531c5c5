#include "nkLibraryFailure.h"

#include <system_error>

#include "nkPipeError.h"

namespace bip = boost::interprocess;

// A lock whose holder died is lost for every end; the rest (a size mismatch, a
// corrupted segment) is the library's own, with its text.
void nkFailFromLibrary(const bip::interprocess_exception& error, const std::string& object, bool inUse) {
  if (error.get_error_code() == bip::not_recoverable || error.get_error_code() == bip::lock_error)
    nkFailPipe(nkPipeErrc::lockLost,
               "shared object " + object + ": a process died holding its lock, which no end can take again");
  const int native = error.get_native_error();
  if (native != 0 && !inUse) throw std::system_error(native, std::generic_category(), "shared object " + object);
  nkFailPipe(nkPipeErrc::libraryFailure, "shared object " + object + ": " + error.what());
}
