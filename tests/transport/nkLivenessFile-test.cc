#include "nkLivenessFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "nkChildProcess.h"
#include "nkTestName.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace {

// An empty shared object of this test's own, removed when the test ends.
struct ScopedObject {
  ScopedObject() {
    const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0) throw std::runtime_error("shm_open " + name);
    ::close(fd);
  }
  const nkScopedTestName scoped{"nkt_liveness"};
  const std::string& name = scoped;
};

// A child process that opens the object, takes the Host slot exclusively and its end
// slot shared, says so and then holds them until it is killed or the test ends.
class LockHolder : public nkChildProcess {
 public:
  explicit LockHolder(const std::string& name)
      : nkChildProcess([name](nkParentLink& parent) {
          nkLivenessFile file = nkLivenessFile::open(name);
          file.slot(nkLivenessSlot::Host).lock();
          file.endSlot(3).lock_shared();
          parent.writeLine("held");
          std::string line;
          while (parent.readLine(line)) {
          }
          return 0;
        }) {
    if (answer() != "held") throw std::runtime_error("the holder did not take its locks");
  }
};

TEST(nkLivenessFile, LocksOfAnotherProcessAreSeenUntilItDies) {
  ScopedObject object;
  nkLivenessFile file = nkLivenessFile::open(object.name);
  LockHolder holder(object.name);
  EXPECT_TRUE(file.slot(nkLivenessSlot::Host).heldByOthers());
  EXPECT_TRUE(file.endSlot(3).heldByOthers());
  EXPECT_TRUE(file.allEnds().heldByOthers());
  EXPECT_FALSE(file.slot(nkLivenessSlot::Gate).heldByOthers());
  EXPECT_FALSE(file.endSlot(2).heldByOthers());
  EXPECT_FALSE(file.slot(nkLivenessSlot::Host).try_lock());
  EXPECT_FALSE(file.endSlot(3).try_lock());
  EXPECT_TRUE(file.endSlot(3).try_lock_shared());
  file.endSlot(3).unlock_shared();

  holder.kill();
  EXPECT_FALSE(file.slot(nkLivenessSlot::Host).heldByOthers());
  EXPECT_FALSE(file.allEnds().heldByOthers());
  EXPECT_TRUE(file.slot(nkLivenessSlot::Host).try_lock());
}

TEST(nkLivenessFile, StandardLockTypesHoldASlotAndAMoveKeepsTheLocks) {
  ScopedObject object;
  nkLivenessFile observer = nkLivenessFile::open(object.name);
  nkLivenessFile owner = nkLivenessFile::open(object.name);
  {
    nkLivenessFile::Slot gate = owner.slot(nkLivenessSlot::Gate);
    std::unique_lock<nkLivenessFile::Slot> held(gate);
    EXPECT_TRUE(observer.slot(nkLivenessSlot::Gate).heldByOthers());
  }
  EXPECT_FALSE(observer.slot(nkLivenessSlot::Gate).heldByOthers());
  nkLivenessFile::Slot side = owner.slot(nkLivenessSlot::SecondarySide);
  std::shared_lock<nkLivenessFile::Slot> reading(side);
  EXPECT_TRUE(observer.slot(nkLivenessSlot::SecondarySide).heldByOthers());
  EXPECT_TRUE(observer.slot(nkLivenessSlot::SecondarySide).try_lock_shared());
  observer.slot(nkLivenessSlot::SecondarySide).unlock_shared();
  reading.release();

  nkLivenessFile moved(std::move(owner));
  EXPECT_FALSE(owner);
  EXPECT_TRUE(moved);
  EXPECT_TRUE(observer.slot(nkLivenessSlot::SecondarySide).heldByOthers());
  moved = nkLivenessFile();
  EXPECT_FALSE(observer.slot(nkLivenessSlot::SecondarySide).heldByOthers());
}

TEST(nkLivenessFile, ForkedChildNeitherHoldsNorReleasesTheParentsLocks) {
  ScopedObject object;
  nkLivenessFile observer = nkLivenessFile::open(object.name);
  auto parent = std::make_unique<nkLivenessFile>(nkLivenessFile::open(object.name));
  parent->slot(nkLivenessSlot::Host).lock();
  nkChildProcess child([&parent](nkParentLink& link) {
    const bool inert = parent->inherited();
    parent.reset();  // the copy goes: nothing of the parent's is released
    link.writeLine(inert ? "inert" : "not inert");
    // Lives on while the parent lets go, so that a copy it held would show.
    std::string line;
    return link.readLine(line) ? 0 : 1;
  });
  EXPECT_EQ(child.answer(), "inert") << "the child's copy did not know itself inherited";
  EXPECT_FALSE(parent->inherited());
  EXPECT_TRUE(observer.slot(nkLivenessSlot::Host).heldByOthers()) << "the child released the parent's lock";
  parent.reset();
  EXPECT_FALSE(observer.slot(nkLivenessSlot::Host).heldByOthers()) << "the living child holds the lock";
  child.tell("done");
  EXPECT_EQ(child.wait().exitCode(), 0);
}

// A fork in another thread while a file opens or closes leaves the child a copy of
// its descriptor that the fork's handler does not know. Here a child holds such a
// copy, taken before the parent locks (a fork during the open) or while it holds
// them (during the close): once the parent's file is gone, the copy holds none.
TEST(nkLivenessFile, ACopyThatEscapedTheForkHandlerHoldsNoLockOnceTheFileIsGone) {
  for (const bool copiedWhileLocked : {false, true}) {
    SCOPED_TRACE(copiedWhileLocked ? "copied during the close" : "copied during the open");
    ScopedObject object;
    nkLivenessFile observer = nkLivenessFile::open(object.name);
    nkLivenessFile file = nkLivenessFile::open(object.name);
    const auto lockAll = [&file] {
      file.slot(nkLivenessSlot::Host).lock();
      file.slot(nkLivenessSlot::SecondarySide).lock_shared();
      file.endSlot(5).lock();
    };
    if (copiedWhileLocked) lockAll();
    const int copy = ::dup(file.descriptor());
    ASSERT_GE(copy, 0);
    nkChildProcess child([](nkParentLink& link) {
      link.writeLine("holding the copy");
      std::string line;
      return link.readLine(line) ? 0 : 1;
    });
    ::close(copy);
    ASSERT_EQ(child.answer(), "holding the copy");
    if (!copiedWhileLocked) lockAll();
    ASSERT_TRUE(observer.slot(nkLivenessSlot::Host).heldByOthers());

    file = nkLivenessFile();
    EXPECT_FALSE(observer.slot(nkLivenessSlot::Host).heldByOthers());
    EXPECT_FALSE(observer.slot(nkLivenessSlot::SecondarySide).heldByOthers());
    EXPECT_FALSE(observer.allEnds().heldByOthers()) << "the child's copy keeps an end alive";
    child.tell("done");
    EXPECT_EQ(child.wait().exitCode(), 0);
  }
}

}  // namespace
