#pragma once

#include <string>

// A file of the running test's own, removed with the object. Its name is
// <directory><test's own name>_<n><suffix>, in /tmp unless `directory` says otherwise
// (a relative one, such as "-", makes a name that begins as the test needs). Nothing
// is made at the name until the test, or a program it runs, writes there.
class nkScratchFile {
 public:
  explicit nkScratchFile(const std::string& suffix, const std::string& directory = "/tmp/");
  ~nkScratchFile();
  nkScratchFile(const nkScratchFile&) = delete;
  nkScratchFile& operator=(const nkScratchFile&) = delete;

  // Makes `content` the whole file; throws when it cannot.
  void write(const std::string& content) const;
  // What the file holds now; empty when there is none.
  std::string text() const;

  const std::string path;
};
