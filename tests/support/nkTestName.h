#pragma once

#include <string>
#include <utility>

// Names of the running test's own, and the removal of what a test made at them.

// <prefix>_<pid>_<suite>.<test> ("/" of a parameterised name as "."; "none" outside a
// test): no other test uses it, nor this one in another process at the same time.
std::string nkTestName(const std::string& prefix);

// Removes whatever exists at a name N and at the pipe's other names N_1 and N_2,
// of a pipe's shape or not: only for names that are a test's own.
void nkRemoveTestObjects(const std::string& name) noexcept;

// A name of the running test's own (nkTestName), or one the code under test made
// for it (exactly), whose objects go with it (nkRemoveTestObjects) on every way out
// of the test. Declare it before whatever opens the objects, so that it goes last.
class nkScopedTestName {
 public:
  explicit nkScopedTestName(const std::string& prefix);
  static nkScopedTestName exactly(std::string name) { return nkScopedTestName(std::move(name), Exact{}); }
  ~nkScopedTestName() { nkRemoveTestObjects(value); }
  nkScopedTestName(const nkScopedTestName&) = delete;
  nkScopedTestName& operator=(const nkScopedTestName&) = delete;

  const std::string& name() const { return value; }
  operator const std::string&() const { return value; }

 private:
  struct Exact {};
  nkScopedTestName(std::string name, Exact) : value(std::move(name)) {}

  std::string value;
};
