/*
 * Ties a dlopen handle to one object, with a null handle meaning that nothing is owned, so that
 * the destructor and move assignment can both call unload without checking first.
 */
#include "nkModuleLibrary.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include <dlfcn.h>

nkModuleLibrary::nkModuleLibrary(const std::string& path) : libraryPath(path) {
  // RTLD_NOW makes an unresolved symbol fail here, as an exception, not at a later call.
  handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = ::dlerror();
    throw std::runtime_error("cannot load module " + path + ": " + (reason ? reason : "unknown reason"));
  }
}

nkModuleLibrary::~nkModuleLibrary() { unload(); }

nkModuleLibrary::nkModuleLibrary(nkModuleLibrary&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)), libraryPath(std::move(other.libraryPath)) {}

nkModuleLibrary& nkModuleLibrary::operator=(nkModuleLibrary&& other) noexcept {
  if (this != &other) {
    // Must precede the new path, since a failed dlclose reports libraryPath.
    unload();
    handle = std::exchange(other.handle, nullptr);
    libraryPath = std::move(other.libraryPath);
  }
  return *this;
}

void nkModuleLibrary::unload() noexcept {
  if (!handle) return;
  if (::dlclose(handle) != 0) {
    const char* reason = ::dlerror();
    std::fprintf(stderr, "nkhost: cannot unload module %s: %s\n", libraryPath.c_str(), reason ? reason : "unknown");
  }
  handle = nullptr;
}
