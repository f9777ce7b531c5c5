#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "nkPythonRunner.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include <signal.h>
#include <unistd.h>

#include "nkHostStandIn.h"
#include "nkScriptAccount.h"
#include "nkScriptReport.h"

namespace {

// Set by nkhost.fail_update, taken by the runner once the script has ended.
std::optional<std::string> requestedFailure;
bool interpreterRunning = false;
// The process that runs the host's loop; a script's forked child is another.
pid_t runnerProcess = 0;
// Read by the signal handler: an interrupt is asked for only while a script runs,
// so that none is left pending for the next one.
std::atomic<bool> scriptRunning{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads scriptRunning");

PyObject* loadScene(PyObject*, PyObject*) {
  nkHostStandIn::setSceneLoaded(true);
  Py_RETURN_NONE;
}

PyObject* clearScene(PyObject*, PyObject*) {
  nkHostStandIn::setSceneLoaded(false);
  Py_RETURN_NONE;
}

PyObject* startController(PyObject*, PyObject*) {
  nkHostStandIn::setControllerRunning(true);
  Py_RETURN_NONE;
}

PyObject* stopController(PyObject*, PyObject*) {
  nkHostStandIn::setControllerRunning(false);
  Py_RETURN_NONE;
}

PyObject* setFrameSize(PyObject*, PyObject* arguments) {
  int width = 0;
  int height = 0;
  if (!PyArg_ParseTuple(arguments, "ii:set_frame_size", &width, &height)) return nullptr;
  nkHostStandIn::setFrameSize(width, height);
  Py_RETURN_NONE;
}

PyObject* setRenderWidget(PyObject*, PyObject* arguments) {
  int present = 1;
  if (!PyArg_ParseTuple(arguments, "p:set_render_widget", &present)) return nullptr;
  nkHostStandIn::setRenderWidget(present != 0);
  Py_RETURN_NONE;
}

PyObject* framePhase(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(nkHostStandIn::framePhase()); }

PyObject* setFramePhase(PyObject*, PyObject* arguments) {
  unsigned long long phase = 0;
  if (!PyArg_ParseTuple(arguments, "K:set_frame_phase", &phase)) return nullptr;
  nkHostStandIn::setFramePhase(phase);
  Py_RETURN_NONE;
}

PyObject* failUpdate(PyObject*, PyObject* arguments) {
  const char* reason = "requested by a script";
  if (!PyArg_ParseTuple(arguments, "|s:fail_update", &reason)) return nullptr;
  requestedFailure = reason;
  Py_RETURN_NONE;
}

PyMethodDef hostMethods[] = {
    {"load_scene", loadScene, METH_NOARGS, "Loads a scene: hasScene answers true."},
    {"clear_scene", clearScene, METH_NOARGS, "Clears the scene: hasScene answers false."},
    {"start_controller", startController, METH_NOARGS, "Starts the controller: frames change from one to the next."},
    {"stop_controller", stopController, METH_NOARGS, "Stops the controller: the frame stays as it is."},
    {"set_frame_size", setFrameSize, METH_VARARGS, "set_frame_size(width, height): the render widget's size."},
    {"set_render_widget", setRenderWidget, METH_VARARGS,
     "set_render_widget(present): without a widget the host drops frame requests."},
    {"frame_phase", framePhase, METH_NOARGS, "The phase of the frame pattern the next capture draws."},
    {"set_frame_phase", setFramePhase, METH_VARARGS, "set_frame_phase(phase): the phase of the next capture."},
    {"fail_update", failUpdate, METH_VARARGS,
     "fail_update(reason): the host call running this script fails with reason once it ends."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef hostModule = {
    PyModuleDef_HEAD_INIT, "nkhost", "Controls of the demo host.", -1, hostMethods, nullptr, nullptr, nullptr, nullptr,
};

PyObject* initHostModule() { return PyModule_Create(&hostModule); }

// A script's print() should reach a person watching the host without waiting for
// the interpreter's buffers to fill.
void flushStream(const char* name) {
  PyObject* stream = PySys_GetObject(name);  // borrowed
  if (!stream || stream == Py_None) return;
  PyObject* result = PyObject_CallMethod(stream, "flush", nullptr);
  if (result) {
    Py_DECREF(result);
  } else {
    PyErr_Clear();
  }
}

// The interpreter takes an interrupt at its next look at pending work, and in a loop
// that look comes after the jump back, when the exception is placed on the
// instruction before the loop's start: for a loop that begins a try block, outside
// the block, whose except clause then misses it. So at a backward jump the interrupt
// is raised by a trace function at the next instruction of that frame, the loop's
// start, inside the block (a loop of one instruction has no next line, hence opcode
// events). Elsewhere (a call that was interrupted, as time.sleep) it is raised at once.
int backwardJumpOpcode = -1;  // -1 where the interpreter names none
// The frame whose next instruction raises the interrupt, owned while it is armed.
PyObject* interruptedFrame = nullptr;

void disarmInterrupt() {
  if (!interruptedFrame) return;
  PyEval_SetTrace(nullptr, nullptr);
  if (PyObject_SetAttrString(interruptedFrame, "f_trace_opcodes", Py_False) != 0) PyErr_Clear();
  Py_CLEAR(interruptedFrame);
}

int raiseInterruptInFrame(PyObject*, PyFrameObject* frame, int what, PyObject*) {
  if (reinterpret_cast<PyObject*>(frame) != interruptedFrame || (what != PyTrace_LINE && what != PyTrace_OPCODE))
    return 0;
  disarmInterrupt();
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  return -1;
}

bool atBackwardJump(PyObject* frameObject) {
  if (backwardJumpOpcode < 0 || !PyFrame_Check(frameObject)) return false;
  PyFrameObject* frame = reinterpret_cast<PyFrameObject*>(frameObject);
  PyCodeObject* code = PyFrame_GetCode(frame);
  PyObject* instructions = PyCode_GetCode(code);
  Py_DECREF(code);
  if (!instructions) {
    PyErr_Clear();
    return false;
  }
  const int last = PyFrame_GetLasti(frame);
  const bool backward = last >= 0 && last < PyBytes_GET_SIZE(instructions) &&
                        static_cast<unsigned char>(PyBytes_AS_STRING(instructions)[last]) == backwardJumpOpcode;
  Py_DECREF(instructions);
  return backward;
}

// A script's own trace function (a debugger's) is left alone: it gets the interrupt at once.
bool scriptTraces() {
  PyObject* gettrace = PySys_GetObject("gettrace");  // borrowed
  PyObject* tracer = gettrace ? PyObject_CallNoArgs(gettrace) : nullptr;
  const bool traces = !tracer || tracer != Py_None;
  Py_XDECREF(tracer);
  PyErr_Clear();
  return traces;
}

// The Python-level SIGINT handler, called as handler(signum, frame).
PyObject* onInterrupt(PyObject*, PyObject* arguments) {
  int signalNumber = 0;
  PyObject* frame = nullptr;
  if (!PyArg_ParseTuple(arguments, "iO:interrupt", &signalNumber, &frame)) return nullptr;
  if (!interruptedFrame && atBackwardJump(frame) && !scriptTraces()) {
    if (PyObject_SetAttrString(frame, "f_trace_opcodes", Py_True) == 0) {
      interruptedFrame = Py_NewRef(frame);
      PyEval_SetTrace(raiseInterruptInFrame, nullptr);
      Py_RETURN_NONE;
    }
    PyErr_Clear();
  }
  disarmInterrupt();
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  return nullptr;
}

PyMethodDef interruptHandler = {"interrupt", onInterrupt, METH_VARARGS,
                                "Raises KeyboardInterrupt where the script's except clauses see it."};

int opcodeNamed(const char* name) {
  PyObject* opcodeModule = PyImport_ImportModule("opcode");
  PyObject* names = opcodeModule ? PyObject_GetAttrString(opcodeModule, "opmap") : nullptr;
  PyObject* value = names ? PyDict_GetItemString(names, name) : nullptr;  // borrowed
  const int opcode = value ? static_cast<int>(PyLong_AsLong(value)) : -1;
  Py_XDECREF(names);
  Py_XDECREF(opcodeModule);
  PyErr_Clear();
  return opcode;
}

// Python raises KeyboardInterrupt for an interrupt only when it has a handler of its
// own for SIGINT; the process's own handler of SIGINT stays as it was.
void acceptInterrupts() {
  backwardJumpOpcode = opcodeNamed("JUMP_BACKWARD");
  struct sigaction hostAction;
  ::sigaction(SIGINT, nullptr, &hostAction);
  PyObject* signalModule = PyImport_ImportModule("signal");
  PyObject* handler = signalModule ? PyCFunction_New(&interruptHandler, nullptr) : nullptr;
  PyObject* result = handler ? PyObject_CallMethod(signalModule, "signal", "iO", SIGINT, handler) : nullptr;
  Py_XDECREF(result);
  Py_XDECREF(handler);
  Py_XDECREF(signalModule);
  ::sigaction(SIGINT, &hostAction, nullptr);
  if (!result) {
    PyErr_Clear();
    throw std::runtime_error("cannot make Python scripts interruptible");
  }
}

// Joins the ordinary threads that scripts started, all within `patience` seconds, and
// leaves in `left` the names of those still running; a process whose scripts never
// imported threading has none. The base class's own methods, since a script's
// subclass may override them (a join that takes no timeout, or never returns).
constexpr const char* kJoinScriptThreads = R"py(
import sys
left = []
if 'threading' in sys.modules:
    import threading, time
    Thread = threading.Thread
    deadline = time.monotonic() + patience
    def running():
        return [thread for thread in threading.enumerate()
                if thread is not threading.main_thread() and not Thread.daemon.fget(thread) and Thread.is_alive(thread)]
    for thread in running():
        Thread.join(thread, max(0.0, deadline - time.monotonic()))
    left = [str(Thread.name.fget(thread)) for thread in running()]
)py";

// The names of the script threads still running after `patience`, comma-separated,
// and empty when none is; std::nullopt when they cannot be told.
std::optional<std::string> scriptThreadsLeftAfter(std::chrono::duration<double> patience) {
  PyObject* scope = PyDict_New();
  PyObject* seconds = scope ? PyFloat_FromDouble(patience.count()) : nullptr;
  std::optional<std::string> names;
  if (seconds && PyDict_SetItemString(scope, "__builtins__", PyEval_GetBuiltins()) == 0 &&
      PyDict_SetItemString(scope, "patience", seconds) == 0) {
    PyObject* ran = PyRun_String(kJoinScriptThreads, Py_file_input, scope, scope);
    PyObject* left = ran ? PyDict_GetItemString(scope, "left") : nullptr;  // borrowed
    if (left && PyList_Check(left)) {
      names.emplace();
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(left); ++i) {
        const char* name = PyUnicode_AsUTF8(PyList_GET_ITEM(left, i));
        *names += (names->empty() ? "" : ", ") + std::string(name ? name : "?");
      }
    }
    Py_XDECREF(ran);
  }
  PyErr_Clear();
  Py_XDECREF(seconds);
  Py_XDECREF(scope);
  return names;
}

// The namespace of account_of (kScriptAccountSource), owned while the interpreter runs.
PyObject* accountScope = nullptr;

void makeAccountScope() {
  PyObject* scope = PyDict_New();
  if (scope && PyDict_SetItemString(scope, "__builtins__", PyEval_GetBuiltins()) == 0) {
    PyObject* ran = PyRun_String(std::string(kScriptAccountSource).c_str(), Py_file_input, scope, scope);
    if (ran) {
      Py_DECREF(ran);
      accountScope = scope;
      return;
    }
  }
  PyErr_Clear();
  Py_XDECREF(scope);
  throw std::runtime_error("cannot make the teller of failed scripts");
}

// As PyErr_Print, but bounded as a checked script's account is: a message of hundreds
// of megabytes is neither printed whole nor copied to be.
void printFailure() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  PyObject* tell = PyDict_GetItemString(accountScope, "account_of");  // borrowed
  PyObject* account = tell && value ? PyObject_CallFunction(tell, "Onn", value, static_cast<Py_ssize_t>(kScriptOutputBound),
                                                            static_cast<Py_ssize_t>(0))
                                    : nullptr;
  PyObject* stream = PySys_GetObject("stderr");  // borrowed
  PyObject* written = account && stream && stream != Py_None ? PyObject_CallMethod(stream, "write", "O", account) : nullptr;
  if (!written) {
    PyErr_Clear();
    std::fputs("nkhost: a script failed, and its traceback could not be told\n", stderr);
  }
  Py_XDECREF(written);
  Py_XDECREF(account);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

}  // namespace

nkPythonRunner::nkPythonRunner() {
  if (interpreterRunning) throw std::runtime_error("a Python interpreter already runs in this process");
  if (PyImport_AppendInittab("nkhost", &initHostModule) != 0)
    throw std::runtime_error("cannot register the nkhost Python module");
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // The host handles SIGINT and SIGTERM itself, and its command line is not Python's.
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  const PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status))
    throw std::runtime_error(std::string("cannot start Python: ") + (status.err_msg ? status.err_msg : "unknown"));
  interpreterRunning = true;
  runnerProcess = ::getpid();
  acceptInterrupts();
  makeAccountScope();
}

nkPythonRunner::~nkPythonRunner() {
  interpreterRunning = false;
  const std::optional<std::string> left = scriptThreadsLeftAfter(kScriptThreadPatience);
  if (!left || !left->empty()) {
    // Finalising would wait for them without end. They stay stopped, as this thread
    // keeps the interpreter's lock, until the process ends.
    flushStream("stdout");
    flushStream("stderr");
    if (left)
      std::fprintf(stderr, "nkhost: script threads still run %g s after the stop (%s); the host ends without them\n",
                   kScriptThreadPatience.count(), left->c_str());
    else
      std::fputs("nkhost: the threads that scripts started cannot be told; the host ends without them\n", stderr);
    return;
  }
  Py_CLEAR(accountScope);
  if (Py_FinalizeEx() != 0) std::fputs("nkhost: Python did not shut down cleanly\n", stderr);
}

bool nkPythonRunner::run(const char* text) {
  PyObject* mainModule = PyImport_AddModule("__main__");  // borrowed
  PyObject* globals = mainModule ? PyModule_GetDict(mainModule) : nullptr;  // borrowed
  bool succeeded = false;
  if (globals) {
    scriptRunning = true;
    PyObject* result = PyRun_String(text, Py_file_input, globals, globals);
    scriptRunning = false;
    // A script that ended before the instruction that was to raise its interrupt.
    disarmInterrupt();
    succeeded = result != nullptr;
    Py_XDECREF(result);
  }
  if (!succeeded) {
    // A script cannot stop the host.
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
      PyErr_Clear();
      std::fputs("nkhost: a script raised SystemExit; the host goes on\n", stderr);
    } else {
      printFailure();
    }
  }
  flushStream("stdout");
  flushStream("stderr");
  if (::getpid() != runnerProcess) ::_exit(succeeded ? 0 : 1);
  if (requestedFailure) {
    const std::string reason = *requestedFailure;
    requestedFailure.reset();
    throw std::runtime_error(reason);
  }
  return succeeded;
}

void nkPythonRunner::interruptScript() noexcept {
  if (scriptRunning) PyErr_SetInterruptEx(SIGINT);
}
