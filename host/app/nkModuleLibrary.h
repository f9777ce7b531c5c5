#pragma once

#include <string>

// A module loaded into the host with dlopen. Owns the handle: destroying the object
// unloads the module, which runs the module's static destructors. Empty after a move.
class nkModuleLibrary {
 public:
  // Loads the library at `path`; throws std::runtime_error with dlerror's text.
  explicit nkModuleLibrary(const std::string& path);
  ~nkModuleLibrary();
  nkModuleLibrary(const nkModuleLibrary&) = delete;
  nkModuleLibrary& operator=(const nkModuleLibrary&) = delete;
  nkModuleLibrary(nkModuleLibrary&& other) noexcept;
  nkModuleLibrary& operator=(nkModuleLibrary&& other) noexcept;

  const std::string& path() const { return libraryPath; }

 private:
  void unload() noexcept;

  void* handle = nullptr;
  std::string libraryPath;
};
