#pragma once

#include <memory>
#include <vector>

#include "nkChildProcess.h"

// Processes that keep a core each busy for as long as the object lives, so that the
// rows can be measured beside other work, as on a shared machine. Each child spins
// until the pipe it watches reports that this side closed it. They inherit this
// process's cores (--cores).
class nkBusyLoad {
 public:
  explicit nkBusyLoad(int processes);
  ~nkBusyLoad();
  int processes() const { return static_cast<int>(children.size()); }
  // Stops the busy processes (SIGSTOP) and lets them go on (SIGCONT), so that rows
  // measured quiet and busy can take turns within one run.
  void pause();
  void resume();
  nkBusyLoad(const nkBusyLoad&) = delete;
  nkBusyLoad& operator=(const nkBusyLoad&) = delete;

 private:
  int stopWriteEnd = -1;
  std::vector<std::unique_ptr<nkChildProcess>> children;
};
