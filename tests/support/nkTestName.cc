/*
 * Builds shared-memory names out of the process id and the running gtest test, and unlinks the
 * three objects a pipe can have under such a name.
 */
#include "nkTestName.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "nkPipeObjects.h"

std::string nkTestName(const std::string& prefix) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string testName = test ? std::string(test->test_suite_name()) + "." + test->name() : "none";
  for (char& c : testName) {
    // A POSIX shared-memory name has no portable meaning for a slash after its first.
    if (c == '/') c = '.';
  }
  return prefix + "_" + std::to_string(::getpid()) + "_" + testName;
}

void nkRemoveTestObjects(const std::string& name) noexcept {
  if (name.empty()) return;
  try {
    const nkPipeObjectNames objects = nkPipeObjectsOf(name);
    // The result of the unlink goes unread, so a name with nothing behind it is passed over.
    for (const std::string* object : {&objects.controlBlock, &objects.firstQueue, &objects.secondQueue})
      ::shm_unlink(("/" + *object).c_str());
  } catch (...) {
    // Out of memory for a name: what stays is only a leftover.
  }
}

nkScopedTestName::nkScopedTestName(const std::string& prefix) : value(nkTestName(prefix)) {}
