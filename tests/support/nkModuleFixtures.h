#pragma once

#include <cstdint>
#include <string>

#include "nkMessagePipeInterface.h"

// What tests of the module and of faults around it share: the module loaded as a
// host loads it and a look at the pipe's shared objects.

// The module loaded for one test: dlopen at construction, dlclose at destruction or
// at unload(). The host reaches the object only through its registry.
class nkLoadedModule {
 public:
  nkLoadedModule();
  ~nkLoadedModule();
  nkLoadedModule(const nkLoadedModule&) = delete;
  nkLoadedModule& operator=(const nkLoadedModule&) = delete;

  bool loaded() const { return handle != nullptr; }
  const std::string& error() const { return loadError; }
  // The module's object as the host finds it; null when none is registered.
  nkMessagePipeInterface* object() const;
  void unload();

 private:
  void* handle = nullptr;
  std::string loadError;
};

// The host process's id as the module spells it in a pipe name.
std::string processIdDigits();

// How many of the pipe's shared objects N, N_1 and N_2 exist.
int sharedObjectCount(const std::string& pipeName);

// The number of chunks waiting in a queue, looked at from outside the pipe ends.
std::uint64_t waitingChunks(const std::string& queueName);
