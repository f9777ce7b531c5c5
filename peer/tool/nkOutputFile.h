#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// Where a command writes binary output: the file at a path, created or truncated, or
// standard output for "-". A regular file that is not committed is removed again, so
// a failed write leaves no half-written file behind; anything else the path names (a
// device, a FIFO) is only written to. A named file never blocks the tool for longer
// than `patience` per wait (zero: no limit): opening a FIFO waits that long for its
// reader, and each write that long for room; standard output is written as the
// caller's shell set it up. A terminal is refused, as binary output would garble it.
// Failures throw nkToolFileError naming the file and the reason (nkToolUsageError for
// a terminal).
class nkOutputFile {
 public:
  nkOutputFile(const std::string& path, std::chrono::milliseconds patience);
  ~nkOutputFile();
  nkOutputFile(const nkOutputFile&) = delete;
  nkOutputFile& operator=(const nkOutputFile&) = delete;

  // The path, or "standard output".
  const std::string& name() const { return shownName; }

  void write(const void* bytes, std::size_t size);
  // Closes a named file; the result stays.
  void commit();

 private:
  void open(const std::string& path);
  void waitForRoom();
  [[noreturn]] void fail(const char* what) const;
  [[noreturn]] void failWaiting(const char* what) const;

  int descriptor = -1;
  std::string path;
  std::string shownName;
  std::chrono::milliseconds patience;
  bool removeUnlessCommitted = false;
  bool committed = false;
};

// How nkOutputFile names the output at `path` in its messages.
std::string nkOutputName(const std::string& path);
