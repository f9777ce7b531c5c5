#pragma once

#include <chrono>

// The demo host's script runner: an embedded Python interpreter with a built-in
// module `nkhost` through which scripts change the stand-in host (scene, controller,
// frame size, render widget). At most one exists per process, since the interpreter
// is process-wide; it lives from construction to destruction and every script of
// the host runs in its one __main__ namespace. Used from the host's thread only.
class nkPythonRunner {
 public:
  // How long the destructor waits for the ordinary (non-daemon) threads that scripts
  // started before it ends Python; threads still running then keep it from ending
  // Python at all, and end with the process.
  static constexpr std::chrono::duration<double> kScriptThreadPatience{2.0};

  // Starts the interpreter; throws std::runtime_error when it cannot.
  nkPythonRunner();
  ~nkPythonRunner();
  nkPythonRunner(const nkPythonRunner&) = delete;
  nkPythonRunner& operator=(const nkPythonRunner&) = delete;
  nkPythonRunner(nkPythonRunner&&) = delete;
  nkPythonRunner& operator=(nkPythonRunner&&) = delete;

  // Runs the text as a module body. A failing script prints its traceback on the
  // standard error stream, bounded as a checked script's, and yields false. A script that
  // asked for the host call to fail (nkhost.fail_update) makes this throw
  // std::runtime_error afterwards; nothing else is thrown but std::bad_alloc.
  // A script may fork: a child that comes back from the script ends there, once its
  // output is flushed, so that it never runs the host's loop (its copy of the pipe's
  // end neither reads nor writes anyway).
  bool run(const char* text);

  // Makes the running script, if any, raise KeyboardInterrupt at its next bytecode
  // (a script blocked in a system call gets it when the call is interrupted).
  // Async-signal-safe: meant for the host's signal handler.
  static void interruptScript() noexcept;
};
