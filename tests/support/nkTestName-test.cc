/*
 * Checks that a test's name is built from the prefix, the process id and the running test, and
 * that a scoped name clears the pipe's objects away when it goes. The objects are made and looked
 * for under /dev/shm, where Linux shows POSIX shared memory as files.
 */
#include "nkTestName.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nkPipeObjects.h"

namespace {

bool exists(const std::string& object) { return ::access(("/dev/shm/" + object).c_str(), F_OK) == 0; }

void makeFile(const std::string& object) {
  const int fd = ::shm_open(("/" + object).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  // Leaves only this helper, not the test, which finds a missing file by its own checks.
  ASSERT_GE(fd, 0) << object;
  ::close(fd);
}

class TestName : public ::testing::TestWithParam<int> {};

TEST_P(TestName, NamesTheProcessAndTheTestWithoutASlash) {
  // GoogleTest joins the suite's prefix and the parameter's index with slashes; the name has dots
  // there, as a shared memory name cannot hold further slashes.
  const std::string expected = "nkt_" + std::to_string(::getpid()) +
                               "_Each.TestName.NamesTheProcessAndTheTestWithoutASlash." + std::to_string(GetParam());
  EXPECT_EQ(nkTestName("nkt"), expected);
  EXPECT_EQ(nkScopedTestName("nkt").name(), expected);
}

INSTANTIATE_TEST_SUITE_P(Each, TestName, ::testing::Values(0, 1));

// Whatever the test made at the pipe's three names goes, a FIFO too; a name beside
// them stays.
TEST(ScopedTestName, RemovesWhatIsAtItsThreeNamesAndNothingBeside) {
  for (const bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "exactly" : "test's own");
    const std::string besideName = nkTestName("beside");
    // Outside the block, so the names can still be checked once the scoped name is gone.
    std::optional<nkPipeObjectNames> objects;
    {
      const nkScopedTestName scoped = exact ? nkScopedTestName::exactly(nkTestName("exact")) : nkScopedTestName("own");
      objects = nkPipeObjectsOf(scoped);
      makeFile(objects->controlBlock);
      makeFile(objects->firstQueue);
      ASSERT_EQ(::mkfifo(("/dev/shm/" + objects->secondQueue).c_str(), 0600), 0);
      makeFile(besideName);
      for (const std::string* object : {&objects->controlBlock, &objects->firstQueue, &objects->secondQueue})
        ASSERT_TRUE(exists(*object)) << *object;
    }
    for (const std::string* object : {&objects->controlBlock, &objects->firstQueue, &objects->secondQueue})
      EXPECT_FALSE(exists(*object)) << *object;
    EXPECT_TRUE(exists(besideName));
    ::shm_unlink(("/" + besideName).c_str());
  }
}

}  // namespace
