#include "nkOutputFile.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "nkToolContext.h"

nkOutputFile::nkOutputFile(const std::string& filePath)
    : path(filePath == "-" ? "" : filePath), shownName(filePath == "-" ? "standard output" : filePath) {
  file = path.empty() ? stdout : std::fopen(path.c_str(), "wb");
  if (!file) fail("create");
  struct stat status;
  removeUnlessCommitted = !path.empty() && ::fstat(::fileno(file), &status) == 0 && S_ISREG(status.st_mode);
}

nkOutputFile::~nkOutputFile() {
  if (committed || path.empty()) return;
  std::fclose(file);
  if (removeUnlessCommitted) ::unlink(path.c_str());
}

void nkOutputFile::write(const void* bytes, std::size_t size) {
  if (size > 0 && std::fwrite(bytes, 1, size, file) != size) fail("write");
}

void nkOutputFile::commit() {
  if (std::fflush(file) != 0) fail("write");
  committed = true;
  if (path.empty()) return;
  const int closed = std::fclose(file);
  file = nullptr;
  if (closed != 0) {
    if (removeUnlessCommitted) ::unlink(path.c_str());
    fail("write");
  }
}

void nkOutputFile::fail(const char* what) const {
  throw nkToolFileError(std::string("cannot ") + what + " " + shownName + ": " + std::strerror(errno));
}
