#include "nkObjectUsers.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "nkChildProcess.h"
#include "nkMappedObjects.h"

namespace {

const char* nameOf(nkObjectUse use) {
  switch (use) {
    case nkObjectUse::Unused:
      return "Unused";
    case nkObjectUse::InUse:
      return "InUse";
    case nkObjectUse::Unknown:
      break;
  }
  return "Unknown";
}

// Whether a look at the whole machine can tell "unused" here: a fresh object that no
// process maps must then be Unused. Where it cannot (maps this user may not read, and
// no page count to ask instead), such looks say Unknown, never Unused.
bool machineCanTellUnused() {
  nkScopedObject probe;
  const nkObjectUse use = nkObjectUsers(probe.fd);
  EXPECT_NE(use, nkObjectUse::InUse) << "an object that nobody maps";
  return use == nkObjectUse::Unused;
}

TEST(nkObjectUsers, TheCallersOwnMappingsAreNotUsersButAnotherInItsProcessIs) {
  if (!machineCanTellUnused()) GTEST_SKIP() << "this user can tell no object unused here";
  nkScopedObject object;
  void* first = nkMapObject(object.fd);
  void* second = nkMapObject(object.fd);
  nkTouch(first);
  nkTouch(second);
  const char* inside = static_cast<const char*>(first) + 100;
  const struct {
    std::vector<const void*> own;
    nkObjectUse expected;
  } cases[] = {
      {{}, nkObjectUse::InUse},
      {{inside}, nkObjectUse::InUse},  // the other end in this process
      {{inside, second}, nkObjectUse::Unused},
  };
  for (const auto& c : cases) EXPECT_EQ(nkObjectUsers(object.fd, c.own), c.expected) << c.own.size() << " own";
  ::munmap(second, kMappedObjectSize);
  ::munmap(first, kMappedObjectSize);
  EXPECT_EQ(nkObjectUsers(object.fd), nkObjectUse::Unused);
}

// The whole machine's answer follows the one process that maps the object.
TEST(nkObjectUsers, AnObjectIsInUseWhileAProcessMapsItAndUnusedOnceNoneDoes) {
  if (!machineCanTellUnused()) GTEST_SKIP() << "this user can tell no object unused here";
  nkScopedObject object;
  auto child = std::make_unique<nkMapper>(object.name);
  EXPECT_EQ(nkObjectUsers(object.fd), nkObjectUse::InUse);
  ASSERT_EQ(::kill(child->pid(), SIGSTOP), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, child->pid(), &info, WSTOPPED | WNOWAIT), 0);
  EXPECT_EQ(nkObjectUsers(object.fd), nkObjectUse::InUse) << "stopped";
  ::kill(child->pid(), SIGCONT);
  child.reset();
  EXPECT_EQ(nkObjectUsers(object.fd), nkObjectUse::Unused);
  nkMapper deleted(object.name);
  ASSERT_EQ(::shm_unlink(("/" + object.name).c_str()), 0);
  EXPECT_EQ(nkObjectUsers(object.fd), nkObjectUse::InUse) << "removed from its name";
}

// Asked for them, a look names every process that maps the object: this one too for
// a mapping beside the caller's own.
TEST(nkObjectUsers, NamesTheProcessesThatMapTheObject) {
  if (!machineCanTellUnused()) GTEST_SKIP() << "this user can tell no object unused here";
  nkScopedObject object;
  nkMapper first(object.name);
  nkMapper second(object.name);
  void* own = nkMapObject(object.fd);
  void* another = nkMapObject(object.fd);
  std::vector<pid_t> users{12345};
  EXPECT_EQ(nkObjectUsers(object.fd, {own}, &users), nkObjectUse::InUse);
  std::sort(users.begin(), users.end());
  std::vector<pid_t> expected{first.pid(), second.pid(), ::getpid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(users, expected);
  EXPECT_EQ(nkObjectUsers(object.fd, {own, another}, &users), nkObjectUse::InUse);
  EXPECT_EQ(users.size(), 2u) << "this process's own mappings are not a user's";
  ::munmap(another, kMappedObjectSize);
  ::munmap(own, kMappedObjectSize);
}

// Maps that cannot be read leave the answer Unknown unless something else tells, never
// Unused; root reads them all. As root the test also looks as a user who is not.
TEST(nkObjectUsers, MapsThatCannotBeReadMakeTheAnswerUnknown) {
  nkScopedObject object(0666);  // so that another user's child can map it too
  nkScopedObject unmapped;
  nkMapper hidden(object.name, {false, 0, true, true, 0});
  if (::geteuid() != 0) {
    EXPECT_NE(nkObjectUsers(object.fd), nkObjectUse::Unused);
    return;
  }
  EXPECT_EQ(nkObjectUsers(object.fd), nkObjectUse::InUse);
  nkChildProcess looker([&](nkParentLink& parent) {
    nkBecomeUser(kNobody);
    parent.writeLine(std::string(nameOf(nkObjectUsers(object.fd))) + " " + nameOf(nkObjectUsers(unmapped.fd)));
    return 0;
  });
  // To nobody, root's processes are another user's; with neither their maps nor the
  // page count it can tell no object unused.
  EXPECT_EQ(looker.answer(), "Unknown Unknown");
  EXPECT_TRUE(looker.wait().exited());
  nkMapper others(object.name, {true, kNobody, true, true, 0});
  nkChildProcess secondLooker([&](nkParentLink& parent) {
    nkBecomeUser(kNobody);
    parent.writeLine(nameOf(nkObjectUsers(object.fd)));
    return 0;
  });
  EXPECT_EQ(secondLooker.answer(), "InUse") << "a process of its own maps it";
  EXPECT_TRUE(secondLooker.wait().exited());
}

// Processes start and end throughout a look: those that end are skipped, and the
// answer for a steady user and for an object nobody maps never changes. Each child
// is a fork of this process that lives on through later looks, so that it would be
// seen if a look let it inherit a mapping of the object.
TEST(nkObjectUsers, ProcessesComingAndGoingDuringTheLookChangeNoAnswer) {
  if (!machineCanTellUnused()) GTEST_SKIP() << "this user can tell no object unused here";
  nkScopedObject used;
  nkScopedObject unused;
  nkMapper steady(used.name);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    // Killed, since each inherits the input of those before it and never sees its own end.
    constexpr std::size_t kLiving = 32;
    std::deque<nkChildProcess> children;
    while (!done) {
      children.emplace_back([](nkParentLink& parent) {
        for (std::string line; parent.readLine(line);) {
        }
        return 0;
      });
      if (children.size() > kLiving) {
        children.front().kill();
        children.pop_front();
      }
    }
    for (nkChildProcess& child : children) child.kill();
  });
  for (int look = 0; look < 50; ++look) {
    EXPECT_EQ(nkObjectUsers(used.fd), nkObjectUse::InUse) << look;
    EXPECT_EQ(nkObjectUsers(unused.fd), nkObjectUse::Unused) << look;
  }
  done = true;
  churn.join();
}

}  // namespace
