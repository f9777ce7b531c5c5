// nkStrictHost MODULE PIPE: a host that offers the module exactly the services of the
// real host's kernel and interfaces, and nothing else. They are defined here and
// exported through nkStrictServices.list alone; libnkKernel.so and libnkInterfaces.so,
// which the module names, are empty libraries of that name. The module is loaded
// with every symbol bound at once (RTLD_NOW), so a module that needs one service more
// fails to load: its reason on standard error, exit status 3.
//
// Loaded, it opens PIPE exactly, prints "open PIPE" and answers until SIGTERM; then it
// closes, unloads the module and exits 0. Its script runner is an embedded Python
// that runs every text in __main__, as a host's runner does, and prints a failing
// script's traceback on standard error. The built-in module `strict` sets the scene
// (set_scene) and the controller (set_running); the render widget is 4 x 2 pixels,
// byte i of a frame being i * 7 modulo 256.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "nkController.h"
#include "nkInterfaceObject.h"
#include "nkMessagePipeInterface.h"
#include "nkOSGWidget.h"
#include "nkScenegraph.h"
#include "nkScript.h"

namespace {

std::vector<nkInterfaceObject*> registry;
bool sceneLoaded = false;
bool controllerRunning = false;
constexpr std::int32_t kWidth = 4;
constexpr std::int32_t kHeight = 2;

std::atomic<bool> stopRequested{false};
void requestStop(int) { stopRequested = true; }

PyObject* setScene(PyObject*, PyObject* arguments) {
  int loaded = 0;
  if (!PyArg_ParseTuple(arguments, "p:set_scene", &loaded)) return nullptr;
  sceneLoaded = loaded != 0;
  Py_RETURN_NONE;
}

PyObject* setRunning(PyObject*, PyObject* arguments) {
  int running = 0;
  if (!PyArg_ParseTuple(arguments, "p:set_running", &running)) return nullptr;
  controllerRunning = running != 0;
  Py_RETURN_NONE;
}

PyMethodDef strictMethods[] = {
    {"set_scene", setScene, METH_VARARGS, "set_scene(loaded)"},
    {"set_running", setRunning, METH_VARARGS, "set_running(running)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef strictModule = {PyModuleDef_HEAD_INIT, "strict", nullptr, -1, strictMethods,
                            nullptr, nullptr, nullptr, nullptr};

PyObject* initStrictModule() { return PyModule_Create(&strictModule); }

nkMessagePipeInterface* messagePipe() {
  for (nkInterfaceObject* object : registry)
    if (object->interfaceType() == typeid(nkMessagePipeInterface)) return static_cast<nkMessagePipeInterface*>(object);
  return nullptr;
}

void serve(nkMessagePipeInterface& pipe) {
  const timespec idle{0, 1000000};
  while (!stopRequested) {
    try {
      pipe.update();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "nkStrictHost: update failed: %s\n", error.what());
    }
    ::nanosleep(&idle, nullptr);
  }
}

}  // namespace

nkInterfaceObject::nkInterfaceObject() { registry.push_back(this); }
nkInterfaceObject::~nkInterfaceObject() { registry.erase(std::remove(registry.begin(), registry.end(), this), registry.end()); }
void nkInterfaceObject::onInitialize() {}

bool nkScript::run(const char* text) {
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* result = PyRun_String(text, Py_file_input, globals, globals);
  if (!result) {
    PyErr_Print();
    return false;
  }
  Py_DECREF(result);
  return true;
}

bool nkScenegraph::isEmpty() { return !sceneLoaded; }
bool nkController::isRunning() { return controllerRunning; }

nkQGLWidget::nkQGLWidget() = default;
nkQGLWidget::~nkQGLWidget() = default;
std::int32_t nkQGLWidget::pixelWidth() const { return kWidth; }
std::int32_t nkQGLWidget::pixelHeight() const { return kHeight; }
nkOSGWidget::nkOSGWidget() = default;
nkOSGWidget::~nkOSGWidget() = default;

nkOSGWidget* nkOSGWidget::getMGLW(std::int32_t) {
  static nkOSGWidget widget;
  return &widget;
}

std::uint32_t nkOSGWidget::captureImage(std::uint8_t* pixels, bool) {
  constexpr std::uint32_t kBytes = kWidth * kHeight * 4;
  for (std::uint32_t i = 0; i < kBytes; ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  return kBytes;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: nkStrictHost MODULE PIPE\n", stderr);
    return 2;
  }
  ::signal(SIGTERM, requestStop);
  PyImport_AppendInittab("strict", &initStrictModule);
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  const PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    std::fputs("nkStrictHost: cannot start Python\n", stderr);
    return 1;
  }
  int exitStatus = 0;
  void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  nkMessagePipeInterface* pipe = module ? messagePipe() : nullptr;
  if (!module) {
    std::fprintf(stderr, "nkStrictHost: cannot load %s: %s\n", argv[1], ::dlerror());
    exitStatus = 3;
  } else if (!pipe) {
    std::fputs("nkStrictHost: the module added no message-pipe interface object\n", stderr);
    exitStatus = 1;
  } else if (!pipe->open(argv[2], true)) {
    std::fprintf(stderr, "nkStrictHost: cannot open pipe %s\n", argv[2]);
    exitStatus = 1;
  } else {
    std::printf("open %s\n", argv[2]);
    std::fflush(stdout);
    pipe->setStopFlag(&stopRequested);
    serve(*pipe);
    pipe->close();
    pipe->setStopFlag(nullptr);
  }
  if (module) ::dlclose(module);
  if (Py_FinalizeEx() != 0) exitStatus = 1;
  return exitStatus;
}
