#pragma once

#include <unistd.h>

#include <string>
#include <utility>

#include "nkPipeLockFile.h"

// A pipe name that only this benchmark run opens. The transport never deletes a
// pipe's lock file (an opener could race with the deletion); no one else opens this
// name, so once every end has closed, the name forgets its lock file. Declare it
// before anything that opens the pipe, so that it goes last.
class nkBenchPipeName {
 public:
  explicit nkBenchPipeName(std::string name) : pipeName(std::move(name)) {}
  ~nkBenchPipeName() {
    try {
      if (nkPipeLockFile::inspect(pipeName).any) return;
    } catch (...) {
      return;
    }
    ::unlink(("/dev/shm/.nkpipe-locks-" + std::to_string(::geteuid()) + "/" + pipeName).c_str());
  }
  nkBenchPipeName(const nkBenchPipeName&) = delete;
  nkBenchPipeName& operator=(const nkBenchPipeName&) = delete;

  const std::string& name() const { return pipeName; }

 private:
  std::string pipeName;
};
