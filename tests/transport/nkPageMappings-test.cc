#include "nkPageMappings.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nkChildProcess.h"
#include "nkMappedObjects.h"
#include "nkObjectUsers.h"

namespace {

// The count holds every mapping that touched the page, shared or private, in any
// other process; this process's own are left out. Where it cannot be read (not root,
// a swap area on) the answer says so rather than guess.
TEST(nkPageMappings, TheCountTellsTheOtherProcessesMappingsThatTouchedThePage) {
  const bool countable = nkPageCountable();
  const struct {
    int touching;
    int untouching;
    int privately;
    int expected;
  } cases[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {0, 1, 0, 0}, {0, 0, 1, 1}, {2, 1, 0, 2}};
  for (const auto& c : cases) {
    nkScopedObject object;
    std::vector<std::unique_ptr<nkMapper>> mappers;
    for (int i = 0; i < c.touching; ++i) mappers.push_back(std::make_unique<nkMapper>(object.name));
    for (int i = 0; i < c.untouching; ++i)
      mappers.push_back(std::make_unique<nkMapper>(object.name, nkMapperOptions{true, 0, false, true, 0}));
    for (int i = 0; i < c.privately; ++i)
      mappers.push_back(std::make_unique<nkMapper>(object.name, nkMapperOptions{true, 0, true, false, 0}));
    void* own = nkMapObject(object.fd);
    nkTouch(own);
    EXPECT_EQ(nkFirstPageMappingsElsewhere(object.fd), countable ? c.expected : -1)
        << c.touching << " touching, " << c.untouching << " not, " << c.privately << " private";
    ::munmap(own, kMappedObjectSize);
    // Forked siblings hold each other's input open: the youngest ends first.
    while (!mappers.empty()) mappers.pop_back();
  }
}

TEST(nkPageMappings, AnEmptyObjectHasNoPageToCount) {
  nkScopedObject object;
  ASSERT_EQ(::ftruncate(object.fd, 0), 0);
  EXPECT_EQ(nkFirstPageMappingsElsewhere(object.fd), -1);
}

// A looker in a PID namespace of its own, with its own /proc, has no maps to read of
// the processes outside it: the count still shows a mapper there, and a whole
// machine's look with it.
TEST(nkPageMappings, AMapperOutOfSightOfTheMapsIsCounted) {
  if (!nkPageCountable()) GTEST_SKIP() << "the count is root's, and needs no swap area";
  nkScopedObject object;
  nkScopedObject unmapped;
  nkMapper outside(object.name);
  const std::string outsideProc = "/proc/" + std::to_string(outside.pid());
  nkChildProcess looker([&](nkParentLink& parent) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) throw std::runtime_error("unshare");
    const pid_t inner = ::fork();
    if (inner == 0) {
      // The first process of the namespace mounts its /proc, in a mount namespace of its own.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", 0, nullptr) != 0)
        ::_exit(2);
      const bool seen = ::access(outsideProc.c_str(), F_OK) == 0;
      const bool used = nkObjectUsers(object.fd) == nkObjectUse::InUse;
      const bool unused = nkObjectUsers(unmapped.fd) == nkObjectUse::Unused;
      parent.writeLine(std::string(seen ? "seen" : "hidden") + " " + std::to_string(nkFirstPageMappingsElsewhere(object.fd)) +
                       (used ? " used" : " not used") + (unused ? " unused" : " not unused"));
      ::_exit(0);
    }
    int status = 0;
    return inner > 0 && ::waitpid(inner, &status, 0) == inner && WIFEXITED(status) ? WEXITSTATUS(status) : 3;
  });
  EXPECT_EQ(looker.answer(), "hidden 1 used unused");
  EXPECT_EQ(looker.wait().exitCode(), 0);
}

}  // namespace
