#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Where a command writes its result: the file at a path, created or truncated, or
// standard output for "-". A regular file that is not committed is removed again, so
// a failed write leaves no half-written file behind; anything else the path names (a
// device, a pipe) is only written to. Failures throw nkToolFileError naming the file
// and errno's reason.
class nkOutputFile {
 public:
  explicit nkOutputFile(const std::string& path);
  ~nkOutputFile();
  nkOutputFile(const nkOutputFile&) = delete;
  nkOutputFile& operator=(const nkOutputFile&) = delete;

  std::FILE* stream() { return file; }
  // The path, or "standard output".
  const std::string& name() const { return shownName; }

  void write(const void* bytes, std::size_t size);
  // Flushes (and closes a named file); the result stays.
  void commit();

 private:
  [[noreturn]] void fail(const char* what) const;

  std::FILE* file = nullptr;
  std::string path;
  std::string shownName;
  bool removeUnlessCommitted = false;
  bool committed = false;
};
