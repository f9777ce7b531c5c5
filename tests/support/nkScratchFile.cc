/*
 * Gives a test a path of its own and writes, reads and finally unlinks the file there, whether or
 * not one was made.
 */
#include "nkScratchFile.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "nkTestName.h"

namespace {

// A test may run programs from several threads at once, each with files of its own.
std::string scratchName(const std::string& suffix) {
  static std::atomic<int> made{0};
  return nkTestName("scratch") + "_" + std::to_string(made++) + suffix;
}

}  // namespace

nkScratchFile::nkScratchFile(const std::string& suffix, const std::string& directory)
    : path(directory + scratchName(suffix)) {}

nkScratchFile::~nkScratchFile() { ::unlink(path.c_str()); }

void nkScratchFile::write(const std::string& content) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  // Flushed here because an error while the stream is destroyed would go unnoticed.
  if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

std::string nkScratchFile::text() const {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  // Without a file nothing is inserted, and the text stays empty.
  content << file.rdbuf();
  return content.str();
}
