/*
 * Loads the module through dlopen and finds its object through the registry, and looks at a pipe's
 * shared objects by name without becoming an end of that pipe.
 */
#include "nkModuleFixtures.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <boost/interprocess/ipc/message_queue.hpp>

#include "nkInterfaces.h"
#include "nkPipeObjects.h"

namespace bip = boost::interprocess;

nkLoadedModule::nkLoadedModule() : handle(::dlopen(NK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {
  // dlerror describes the latest failure, so it is kept before another dl call can replace it.
  if (!handle) loadError = ::dlerror();
}

nkLoadedModule::~nkLoadedModule() { unload(); }

nkMessagePipeInterface* nkLoadedModule::object() const { return nkInterfaces::find<nkMessagePipeInterface>(); }

void nkLoadedModule::unload() {
  if (handle) ::dlclose(handle);
  // Clearing the handle lets the destructor call unload() again without a second dlclose.
  handle = nullptr;
}

std::string processIdDigits() {
  char digits[16];
  // Padded to eight digits: process 4660 gives "00001234".
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(::getpid()));
  return digits;
}

int sharedObjectCount(const std::string& pipeName) {
  int count = 0;
  const nkPipeObjectNames objects = nkPipeObjectsOf(pipeName);
  for (const std::string* object : {&objects.controlBlock, &objects.firstQueue, &objects.secondQueue}) {
    if (std::filesystem::exists("/dev/shm/" + *object)) ++count;
  }
  return count;
}

std::uint64_t waitingChunks(const std::string& queueName) {
  // Opening never creates the queue; a missing one throws.
  bip::message_queue queue(bip::open_only, queueName.c_str());
  return queue.get_num_msg();
}
