#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nkHostStandIn.h"

// A script runner for the stand-in host that answers a checked script's prologue the
// way the prologue itself would, without Python: it reads the script from the channel
// the prologue names and writes after it what `reportFor` returns (nothing when it
// returns none), then returns `succeeded`. Each script's text goes to `scripts`;
// a text that names no channel is a plain script and is only recorded.
struct nkPrologueRunner {
  std::function<std::optional<std::string>(const std::string& script)> reportFor;
  bool succeeded = true;
  std::vector<std::string> scripts;   // what reached the runner: prologues and plain texts
  std::vector<std::string> checked;   // the checked scripts read from their channels
  int lastChannel = -1;               // the descriptor the last prologue named

  nkHostStandIn::ScriptRunner runner();
};
