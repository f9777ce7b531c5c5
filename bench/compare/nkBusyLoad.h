#pragma once

#include <memory>
#include <vector>

#include "nkChildProcess.h"

// Processes that keep a core each busy for as long as the object lives, so that the
// rows can be measured beside other work, as on a shared machine. Each child spins
// until the pipe it watches reports that this side closed it.
class nkBusyLoad {
 public:
  explicit nkBusyLoad(int processes);
  ~nkBusyLoad();
  nkBusyLoad(const nkBusyLoad&) = delete;
  nkBusyLoad& operator=(const nkBusyLoad&) = delete;

 private:
  int stopWriteEnd = -1;
  std::vector<std::unique_ptr<nkChildProcess>> children;
};
