#pragma once

// The host's script runner.
class nkScript {
 public:
  nkScript() = delete;
  // Runs the NUL-terminated text; true when the script succeeded.
  static bool run(const char* text);
};
