#include "nkPipeSweeper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <boost/interprocess/managed_shared_memory.hpp>

#include "nkChildProcess.h"
#include "nkPipeError.h"
#include "nkPipeObjects.h"
#include "nkRemoteEnd.h"
#include "nkTestName.h"

namespace {

bool anyObjectOf(const std::string& pipeName) {
  const nkPipeObjectNames objects = nkPipeObjectsOf(pipeName);
  return nkCheckPipeObject(objects.controlBlock, nkPipeObjectKind::ControlBlock) ||
         nkCheckPipeObject(objects.firstQueue, nkPipeObjectKind::Queue) ||
         nkCheckPipeObject(objects.secondQueue, nkPipeObjectKind::Queue);
}

// What is left of a pipe when the sweep comes: its processes, those that still live.
struct Leftover {
  const char* what;
  // Sets the pipe up through processes that it keeps in `alive` (a live one) or kills.
  std::function<void(const std::string& pipeName, std::vector<std::unique_ptr<nkRemoteEnd>>& alive)> make;
  bool dead;
};

class nkPipeSweeperOfLeftovers : public ::testing::TestWithParam<Leftover> {};

TEST_P(nkPipeSweeperOfLeftovers, RemovesAPipeOnlyWhenNothingOfItLives) {
  const nkScopedTestName pipe{"nkt"};
  std::vector<std::unique_ptr<nkRemoteEnd>> alive;
  GetParam().make(pipe, alive);
  ASSERT_TRUE(anyObjectOf(pipe));

  EXPECT_EQ(nkRemoveDeadPipe(pipe, true), GetParam().dead);
  EXPECT_TRUE(anyObjectOf(pipe)) << "a dry run removed";
  EXPECT_EQ(nkRemoveDeadPipe(pipe), GetParam().dead);
  EXPECT_EQ(anyObjectOf(pipe), !GetParam().dead);
  // A holder of "mutex" never reads its input again.
  for (const auto& process : alive) process->kill();
}

std::unique_ptr<nkRemoteEnd> openedEnd(const std::string& pipeName) {
  auto end = std::make_unique<nkRemoteEnd>(pipeName);
  if (!end->open()) throw std::runtime_error("the end's open failed");
  return end;
}

// An end opens and is killed; beside it a process that holds "mutex" (as one stopped
// inside an open or close would) lives on or is killed too.
void endKilledBesideAHolderOfTheMutex(const std::string& pipeName, std::vector<std::unique_ptr<nkRemoteEnd>>& alive,
                                      bool holderLives) {
  auto end = openedEnd(pipeName);
  auto holder = std::make_unique<nkRemoteEnd>(pipeName);
  holder->holdMutex();
  end->kill();
  if (holderLives) alive.push_back(std::move(holder));
  else holder->kill();
}

// What a removal that an end died in the middle of leaves: the control block goes
// first, then the queues, one by one.
void unlinkObjects(const std::string& pipeName, bool firstQueueToo) {
  const nkPipeObjectNames objects = nkPipeObjectsOf(pipeName);
  ::shm_unlink(("/" + objects.controlBlock).c_str());
  if (firstQueueToo) ::shm_unlink(("/" + objects.firstQueue).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, nkPipeSweeperOfLeftovers,
    ::testing::Values(
        Leftover{"AnEndLives",
                 [](const std::string& pipeName, std::vector<std::unique_ptr<nkRemoteEnd>>& alive) {
                   alive.push_back(openedEnd(pipeName));
                 },
                 false},
        Leftover{"EveryEndDied",
                 [](const std::string& pipeName, std::vector<std::unique_ptr<nkRemoteEnd>>&) {
                   openedEnd(pipeName)->kill();
                 },
                 true},
        // The sweep waits its patience for "mutex", then leaves the pipe to its holder.
        Leftover{"ALiveProcessHoldsTheMutex",
                 [](const std::string& pipeName, std::vector<std::unique_ptr<nkRemoteEnd>>& alive) {
                   endKilledBesideAHolderOfTheMutex(pipeName, alive, true);
                 },
                 false},
        // No end can count on that control block again.
        Leftover{"TheMutexsHolderDied",
                 [](const std::string& pipeName, std::vector<std::unique_ptr<nkRemoteEnd>>& alive) {
                   endKilledBesideAHolderOfTheMutex(pipeName, alive, false);
                 },
                 true},
        Leftover{"QueuesWithoutTheirBlock",
                 [](const std::string& pipeName, std::vector<std::unique_ptr<nkRemoteEnd>>&) {
                   openedEnd(pipeName)->kill();
                   unlinkObjects(pipeName, false);
                 },
                 true},
        Leftover{"TheSecondQueueAlone",
                 [](const std::string& pipeName, std::vector<std::unique_ptr<nkRemoteEnd>>&) {
                   openedEnd(pipeName)->kill();
                   unlinkObjects(pipeName, true);
                 },
                 true},
        // An end that closes now has removed the block and removes the queues next.
        Leftover{"QueuesWithoutTheirBlockThatALiveEndMaps",
                 [](const std::string& pipeName, std::vector<std::unique_ptr<nkRemoteEnd>>& alive) {
                   alive.push_back(openedEnd(pipeName));
                   unlinkObjects(pipeName, false);
                 },
                 false}),
    [](const ::testing::TestParamInfo<Leftover>& info) { return std::string(info.param.what); });

// A sweep finds a pipe by any queue of it that is left, and only by a queue of ours.
TEST(nkPipeSweeperRemains, AreFoundByAnyQueueLeftOfThePipeWithinThePrefix) {
  const nkScopedTestName whole{"nkwhole"};
  const nkScopedTestName partial{"nkpartial"};
  const nkScopedTestName notAQueue{"nkplanted"};
  const auto wholeEnd = openedEnd(whole);
  openedEnd(partial)->kill();
  unlinkObjects(partial, true);
  const int planted = ::shm_open(("/" + notAQueue.name() + "_1").c_str(),
                                 O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(planted, 0);
  ASSERT_EQ(::ftruncate(planted, 4096), 0);
  ::close(planted);

  const auto found = [](const std::string& prefix, const std::string& name) {
    const std::vector<std::string> remains = nkFindPipeRemains(prefix);
    return std::find(remains.begin(), remains.end(), name) != remains.end();
  };
  EXPECT_TRUE(found("", whole));
  EXPECT_TRUE(found(whole, whole));
  EXPECT_TRUE(found(partial, partial));
  EXPECT_FALSE(found(whole, partial)) << "found beyond its prefix";
  EXPECT_FALSE(found(notAQueue, notAQueue)) << "an object of another shape taken for a queue";
  EXPECT_TRUE(nkRemoveDeadPipe(partial));
  EXPECT_FALSE(found(partial, partial));
}

// Every end is gone, but a process died inside the library's own lock of the control
// block (the one its directory of named objects takes): whose ends the block counts
// can no longer be read. Both looks say so by the pipe's own code, and the pipe stays.
TEST(nkPipeSweeperOfABlockWhoseLibraryLockWasLost, ReportsLockLostAndLeavesThePipe) {
  const nkScopedTestName pipe{"nkt"};
  openedEnd(pipe)->kill();
  const std::string block = nkPipeObjectsOf(pipe).controlBlock;
  nkChildProcess dies([block](nkParentLink&) {
    boost::interprocess::managed_shared_memory mapped(boost::interprocess::open_only, block.c_str());
    auto exitHolding = [] { ::_exit(0); };
    mapped.atomic_func(exitHolding);
    return 1;
  });
  ASSERT_TRUE(dies.wait().exited());

  const std::function<void()> looks[] = {[&] { nkInspectPipe(pipe); }, [&] { nkRemoveDeadPipe(pipe, true); },
                                         [&] { nkRemoveDeadPipe(pipe); }};
  for (const auto& look : looks) {
    try {
      look();
      ADD_FAILURE() << "a look read the block as if its lock were whole";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), nkPipeErrc::lockLost) << error.what();
    }
  }
  EXPECT_TRUE(nkCheckPipeObject(block, nkPipeObjectKind::ControlBlock));
}

}  // namespace
