#pragma once

#include <string>
#include <utility>

#include "nkPipeObjects.h"
#include "nkPipeSweeper.h"

// A pipe name that only this benchmark run opens; whatever a failed run leaves of it
// goes once every end is gone. Declare it before anything that opens the pipe, so
// that it goes last.
class nkBenchPipeName {
 public:
  explicit nkBenchPipeName(std::string name) : pipeName(std::move(name)) {}
  ~nkBenchPipeName() {
    try {
      nkRemoveDeadPipe(pipeName);
    } catch (...) {
    }
  }
  nkBenchPipeName(const nkBenchPipeName&) = delete;
  nkBenchPipeName& operator=(const nkBenchPipeName&) = delete;

  const std::string& name() const { return pipeName; }

 private:
  std::string pipeName;
};
