/*
 * Checks which shared memory objects nkRemoveObjectsOfDeadRuns takes. A table pairs each name with
 * its expected fate; the test makes all the objects, runs the removal once and compares both what
 * is left and the names returned.
 */
#include "nkDeadRunObjects.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nkChildProcess.h"
#include "nkTestName.h"

namespace {

bool exists(const std::string& object) { return ::access(("/dev/shm/" + object).c_str(), F_OK) == 0; }

// Objects the test makes, gone with it whatever the code under test left.
struct MadeObjects {
  // Unlinking a name that the code under test already removed just fails, so no record of the
  // remaining ones is needed.
  ~MadeObjects() {
    for (const std::string& name : names) ::shm_unlink(("/" + name).c_str());
  }
  void make(const std::string& name) {
    // O_EXCL makes an object already there under this name a failure instead of reusing it.
    const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
    names.push_back(name);
  }
  std::vector<std::string> names;
};

pid_t pidOfAnEndedChild() {
  nkChildProcess child([](nkParentLink&) { return 0; });
  const pid_t pid = child.pid();
  // The child must be reaped here: a process that ended but was not waited for still answers to
  // its pid and would pass as live.
  child.wait();
  return pid;
}

TEST(DeadRunObjects, AreThoseOfAGoneProcessAfterThePrefixAndNoOthers) {
  const std::string prefix = nkTestName("deadrun") + "-";
  const std::string dead = std::to_string(pidOfAnEndedChild());
  const std::string live = std::to_string(::getpid());
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {prefix + dead + "-small", true},
      {prefix + dead + "-small_1", true},
      {prefix + dead + "-small-raw_req", true},
      {prefix + dead, true},
      {prefix + live + "-small", false},    // a run that goes on
      {prefix + "x" + dead + "-small", false},  // no process id where it belongs
      {prefix + "-small", false},
      {nkTestName("other") + "-" + dead + "-small", false},  // another prefix
  };
  MadeObjects made;
  for (const auto& c : cases) made.make(c.name);

  std::vector<std::string> removed = nkRemoveObjectsOfDeadRuns(prefix);
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(exists(c.name), !c.removed) << c.name;
    if (c.removed) expected.push_back(c.name);
  }
  // A directory listing has no fixed order, so both lists are sorted before the comparison.
  std::sort(removed.begin(), removed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
}

}  // namespace
