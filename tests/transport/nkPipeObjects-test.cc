// Whether the object at a name is still the one an end uses.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nkPipeObjects.h"
#include "nkSharedMemoryFile.h"
#include "nkTestName.h"

namespace {

struct StillAtNameCase {
  const char* name;
  // What happens at the name after the object was made there.
  std::function<void(const std::string& objectName)> change;
  bool stillThere;
};

// The name goes at once, while the object lives on for as long as a descriptor or mapping holds
// it. A name that isn't there just fails, and the result is ignored.
void removed(const std::string& objectName) { ::shm_unlink(("/" + objectName).c_str()); }

void madeAnew(const std::string& objectName) {
  removed(objectName);
  nkSharedMemoryFile::open(objectName, O_CREAT | O_EXCL | O_RDWR);
}

// A link to the object is not the object, as an open that follows no link sees it.
void linkedInstead(const std::string& objectName) {
  const std::string path = std::string(kSharedMemoryDirectory) + "/" + objectName;
  ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
  ASSERT_EQ(::symlink((path + ".moved").c_str(), path.c_str()), 0);
}

class StillAtName : public ::testing::TestWithParam<StillAtNameCase> {};

TEST_P(StillAtName, TellsWhetherTheNameHoldsTheSameObject) {
  const std::string objectName = nkTestName("objects");
  // made stays open to the end of the test, so a removed object keeps its inode and one made anew
  // at the name can't be given the same number.
  const nkSharedMemoryFile made = nkSharedMemoryFile::open(objectName, O_CREAT | O_EXCL | O_RDWR);
  const nkObjectIdentity identity = nkIdentityOf(made.descriptor());
  // The Untouched case has an empty function, which tests false and would throw if called.
  if (GetParam().change) GetParam().change(objectName);
  EXPECT_EQ(nkStillAtName(identity, objectName), GetParam().stillThere);
  removed(objectName);
  // Only the LinkedInstead case leaves this name; there the line before took away the link, not
  // the object.
  removed(objectName + ".moved");
}

INSTANTIATE_TEST_SUITE_P(Cases, StillAtName,
                         ::testing::Values(StillAtNameCase{"Untouched", {}, true},
                                           StillAtNameCase{"Removed", removed, false},
                                           StillAtNameCase{"MadeAnew", madeAnew, false},
                                           StillAtNameCase{"LinkedInstead", linkedInstead, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StillAtName, NameTheSystemWouldNotOpenHoldsNothingOfOurs) {
  const std::string objectName = nkTestName("objects");
  const nkSharedMemoryFile made = nkSharedMemoryFile::open(objectName, O_CREAT | O_EXCL | O_RDWR);
  const nkObjectIdentity identity = nkIdentityOf(made.descriptor());
  // Followed as a path from /dev/shm this leads back to the very object, so it is the form of the
  // name that has to be refused.
  EXPECT_FALSE(nkStillAtName(identity, "../shm/" + objectName));
  // 300 bytes is past the 255 that Linux allows for a file name.
  EXPECT_FALSE(nkStillAtName(identity, std::string(300, 'x')));
  removed(objectName);
}

}  // namespace
