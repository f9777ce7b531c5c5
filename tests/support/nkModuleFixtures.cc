#include "nkModuleFixtures.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "nkInterfaces.h"
#include "nkPipeObjects.h"

namespace bip = boost::interprocess;

nkLoadedModule::nkLoadedModule() : handle(::dlopen(NK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {
  if (!handle) loadError = ::dlerror();
}

nkLoadedModule::~nkLoadedModule() { unload(); }

nkMessagePipeInterface* nkLoadedModule::object() const { return nkInterfaces::find<nkMessagePipeInterface>(); }

void nkLoadedModule::unload() {
  if (handle) ::dlclose(handle);
  handle = nullptr;
}

std::string uniquePipeName() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "nkModuleTest-" + std::to_string(::getpid()) + "-" + test->test_suite_name() + "-" + test->name();
  for (char& c : name) {
    if (c == '/') c = '.';
  }
  return name;
}

std::string processIdDigits() {
  char digits[16];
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
  bip::message_queue queue(bip::open_only, queueName.c_str());
  return queue.get_num_msg();
}

nkSharedObjectsGuard::~nkSharedObjectsGuard() {
  // Whatever a test made at its names goes, of the pipe's shape or not.
  const nkPipeObjectNames objects = nkPipeObjectsOf(name);
  for (const std::string* object : {&objects.controlBlock, &objects.firstQueue, &objects.secondQueue})
    bip::shared_memory_object::remove(object->c_str());
}
