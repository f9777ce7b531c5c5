#pragma once

// The host's script runner. A script's own failure (an exception it raises, a syntax
// error, an interrupt) is never thrown: it makes the result false. What the runner
// throws is the host's affair and reaches the caller: memory exhausted, or a failure
// of the host call that ran the script.
class nkScript {
 public:
  nkScript() = delete;
  // Runs the NUL-terminated text; true when the script succeeded.
  static bool run(const char* text);
};
