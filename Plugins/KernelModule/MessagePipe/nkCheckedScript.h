#pragma once

#include <string_view>

#include "nkScriptReport.h"

// A checked script runs through the host's one script service, nkScript::run, like a
// plain one, but wrapped in a short prologue for the host's Python runner. The
// prologue reads the script from an anonymous memory file whose descriptor number it
// names, runs it in the runner's own globals and locals (where a plain script runs),
// captures what it writes to sys.stdout and sys.stderr (passing it on to them too),
// catches its exception and takes the value it leaves in `result`; then it writes
// its report into the same file. Only this process holds the file, and nothing
// else names it.
//
// A checked script starts without `result`; when it leaves none, an earlier value is
// put back, so that plain scripts see their namespace as they left it.

// The report, bounded (nkBoundScriptReport). When no readable report came back (the
// runner is no Python of the kind the prologue needs, or the prologue itself was
// interrupted) the report is a failure that says so. Throws what nkScript::run
// throws, and std::system_error when the memory file cannot be made or read.
nkScriptReport nkRunCheckedScript(std::string_view text);

