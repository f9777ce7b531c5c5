/*
 * Holds the code that reads Boost.Interprocess queues and robust pthread mutexes straight from
 * their bytes against what those libraries themselves report. The tests make real objects, let
 * child processes fill queues, take locks, die or stop half-way through a build, and then compare
 * the words read with the library's answer. Children are needed because a lock is marked as lost
 * when its holder dies. A child's answer, or its exit, is awaited before each look at its work, so
 * that the state read is settled.
 */
#include "nkLibraryLayouts.h"

#include <boost/interprocess/detail/managed_open_or_create_impl.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nkChildProcess.h"
#include "nkModuleFixtures.h"
#include "nkQueueMover.h"
#include "nkTestName.h"

namespace bip = boost::interprocess;

namespace {

// A read-only mapping of the start of a shared object's file, as far as a queue's header.
class FileStart {
 public:
  // Throws when the object cannot be opened or mapped; a failed fstat just leaves the size at 0,
  // which the size check then reports.
  explicit FileStart(const std::string& name) {
    const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) throw std::runtime_error("shm_open " + name);
    struct stat status;
    if (::fstat(fd, &status) == 0) bytes = static_cast<std::size_t>(status.st_size);
    // A shared mapping shows later writes by other processes, so one view can be kept while the
    // queue changes. It stays valid after the descriptor is closed.
    mapping = ::mmap(nullptr, nkQueueHeaderView::mappedBytes(), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    // A constructor that throws leaves no object, so the destructor does not get to unmap
    // MAP_FAILED.
    if (mapping == MAP_FAILED) throw std::runtime_error("mmap " + name);
  }
  ~FileStart() { ::munmap(mapping, nkQueueHeaderView::mappedBytes()); }
  // A copy would unmap the same address twice.
  FileStart(const FileStart&) = delete;
  FileStart& operator=(const FileStart&) = delete;

  nkQueueHeaderView header() const { return nkQueueHeaderView(mapping); }
  std::size_t fileBytes() const { return bytes; }

 private:
  void* mapping = nullptr;
  std::size_t bytes = 0;
};

struct QueueLimits {
  std::size_t depth;
  std::size_t messageSize;
};

class nkQueueHeaderViewOfLimits : public ::testing::TestWithParam<QueueLimits> {};

// The expected limits are asked of the live queue and not taken from the parameters, so the header
// is held to what the library really stored.
TEST_P(nkQueueHeaderViewOfLimits, ReadsTheLimitsTheSizeAndTheCountThatTheLibraryReports) {
  ASSERT_TRUE(nkQueueHeaderView::readable());
  const auto [depth, messageSize] = GetParam();
  const nkScopedTestName pipe{"nkt"};
  const std::string& name = pipe;
  bip::message_queue queue(bip::create_only, name.c_str(), depth, messageSize);
  const FileStart file(name);
  EXPECT_EQ(file.fileBytes(), nkQueueFileSize(messageSize, depth));
  // Taken once and read again after every step below: the view looks at the mapping and keeps no
  // count of its own.
  const nkQueueHeaderView header = file.header();
  EXPECT_EQ(header.maxMessages(), queue.get_max_msg());
  EXPECT_EQ(header.maxMessageSize(), queue.get_max_msg_size());

  nkChildProcess mover = nkQueueMover(name, messageSize);
  // With a depth of 256 the steps are +1, +255, -1 and -255, so the count goes 1, 256, 255, 0 and
  // passes through a full queue. With a depth of 1 the rest is 0, and the second and fourth steps
  // move nothing.
  const std::size_t rest = depth - 1;
  for (const std::string& step : {std::string("+1"), "+" + std::to_string(rest), std::string("-1"), "-" + std::to_string(rest)}) {
    SCOPED_TRACE(step);
    ASSERT_EQ(mover.ask(step), "done");
    EXPECT_EQ(header.count(), queue.get_num_msg());
  }
  EXPECT_EQ(header.count(), 0u);
}

// Besides an ordinary size, one whose messages are not a multiple of eight bytes, where padding
// would show in the file size, and the smallest queue there is.
INSTANTIATE_TEST_SUITE_P(Limits, nkQueueHeaderViewOfLimits,
                         ::testing::Values(QueueLimits{256, 4096}, QueueLimits{3, 100}, QueueLimits{1, 1}),
                         [](const ::testing::TestParamInfo<QueueLimits>& info) {
                           return std::to_string(info.param.depth) + "x" + std::to_string(info.param.messageSize);
                         });

// The queue's own lock, held by a helper process from its own mapping, as an end
// stopped inside a queue operation would hold it.
TEST(nkQueueHeaderView, SeesTheQueuesLockHeldByAnotherProcessAndLostWhenItsHolderDies) {
  ASSERT_TRUE(nkQueueHeaderView::readable());
  ASSERT_TRUE(nkRobustLockReadable());
  const nkScopedTestName pipe{"nkt"};
  const std::string& name = pipe;
  bip::message_queue queue(bip::create_only, name.c_str(), 4, 64);
  const FileStart file(name);
  bip::shared_memory_object object(bip::open_only, name.c_str(), bip::read_write);
  // Writable, unlike the mapping in FileStart, because try_lock below has to write to the mutex.
  bip::mapped_region ours(object, bip::read_write);
  EXPECT_FALSE(file.header().lock().held);

  nkChildProcess holder([&name](nkParentLink& parent) {
    bip::shared_memory_object object(bip::open_only, name.c_str(), bip::read_write);
    bip::mapped_region region(object, bip::read_write);
    // Refers to the mutex inside the mapped queue, so locking it is the same to the library as an
    // operation that has stopped midway.
    bip::interprocess_mutex& lock = nkQueueLockIn(region.get_address());
    for (std::string line; parent.readLine(line);) {
      if (line == "die") ::_exit(0);  // holding it, so the kernel marks the holder's death
      if (line == "take") lock.lock();
      if (line == "let go") lock.unlock();
      parent.writeLine("done");
    }
    return 0;
  });
  ASSERT_EQ(holder.ask("take"), "done");
  EXPECT_TRUE(file.header().lock().held);
  EXPECT_FALSE(file.header().lock().lost);
  EXPECT_FALSE(nkQueueLockIn(ours.get_address()).try_lock()) << "the library's own try saw the lock free";
  ASSERT_EQ(holder.ask("let go"), "done");
  EXPECT_FALSE(file.header().lock().held);
  // The library takes the queue's lock to count, so getting an answer at all shows that the lock
  // was free.
  EXPECT_EQ(queue.get_num_msg(), 0u);

  ASSERT_EQ(holder.ask("take"), "done");
  // Told and not asked, since a holder that dies sends no answer. Waiting for its exit then makes
  // sure that the kernel has marked the lock before it is read.
  holder.tell("die");
  ASSERT_TRUE(holder.wait().exited());
  EXPECT_FALSE(file.header().lock().held);
  EXPECT_TRUE(file.header().lock().lost);
  // The library's lock call learns of the death, lets go without making the mutex consistent and
  // throws. That leaves the mutex unrecoverable, so the lock must still read as lost afterwards.
  EXPECT_THROW(queue.get_num_msg(), bip::lock_exception) << "the library still uses the lock";
  EXPECT_TRUE(file.header().lock().lost) << "the library's failed try repaired the lock";
}

// Each step: what the parent or a holder process does to a robust mutex, then what its
// words must show and what a try of the parent's finds.
struct LockStep {
  const char* what;
  std::function<void()> act;
  // Written as {held, lost} in the table; both are true while somebody holds a lock taken after a
  // death and not yet made consistent.
  nkRobustLockState shown;
  int tryResult;  // of pthread_mutex_trylock now, -1 for none; a try that takes the lock lets it go
};

// The steps form one history of one mutex: each starts from the state the step before it left, so
// they cannot be reordered or run alone.
TEST(nkRobustLockState, FollowsAMutexThroughItsHoldersDeathAndTheRepairs) {
  ASSERT_TRUE(nkRobustLockReadable());
  // A robust process-shared mutex in memory that the holders, forked below, share.
  void* shared = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* mutex = static_cast<pthread_mutex_t*>(shared);
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  ASSERT_EQ(pthread_mutex_init(mutex, &attributes), 0);
  pthread_mutexattr_destroy(&attributes);

  // Started by the first request that needs it and emptied by a death, so the next request forks a
  // fresh holder.
  std::unique_ptr<nkChildProcess> holder;
  // Returns the action without running it, so the table can list holderDoes("take") as a step; a
  // direct use needs the second pair of parentheses.
  const auto holderDoes = [&](const char* line) {
    return [&, line] {
      if (!holder)
        holder = std::make_unique<nkChildProcess>([mutex](nkParentLink& parent) {
          for (std::string request; parent.readLine(request);) {
            if (request == "take") pthread_mutex_lock(mutex);
            if (request == "let go") pthread_mutex_unlock(mutex);
            parent.writeLine("done");
          }
          return 0;
        });
      ASSERT_EQ(holder->ask(line), "done");
    };
  };
  // Dies holding it, so that the kernel marks the holder's death in the futex word.
  const auto holderDiesHoldingIt = [&] {
    // The answer to "take" comes once the lock is held, so the kill cannot land before it.
    holderDoes("take")();
    holder->kill();
    holder.reset();
  };
  // EOWNERDEAD is a success of a kind: the caller now holds the mutex, and must make it consistent
  // before letting go or it becomes unrecoverable.
  const auto parentTakesItAfterTheDeath = [mutex] { ASSERT_EQ(pthread_mutex_lock(mutex), EOWNERDEAD); };
  const auto parentLetsGo = [mutex] { ASSERT_EQ(pthread_mutex_unlock(mutex), 0); };
  // A step has -1 where the mutex waits with a dead holder, since a try would take it with
  // EOWNERDEAD and spoil the next step, and where the parent itself holds it. The last step's
  // ENOTRECOVERABLE is final until the mutex is initialised anew.
  const std::vector<LockStep> steps = {
      {"free", [] {}, {false, false}, 0},
      {"held by another process", holderDoes("take"), {true, false}, EBUSY},
      {"let go by it", holderDoes("let go"), {false, false}, 0},
      {"its holder died holding it", holderDiesHoldingIt, {false, true}, -1},
      {"taken after the death: inconsistent", parentTakesItAfterTheDeath, {true, true}, -1},
      {"made consistent", [mutex] { ASSERT_EQ(pthread_mutex_consistent(mutex), 0); }, {true, false}, -1},
      {"let go once consistent", parentLetsGo, {false, false}, 0},
      {"a holder died holding it again", holderDiesHoldingIt, {false, true}, -1},
      {"taken after that death", parentTakesItAfterTheDeath, {true, true}, -1},
      {"let go inconsistent, as the shared-object library does", parentLetsGo, {false, true}, ENOTRECOVERABLE},
  };
  for (const LockStep& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    // Read before the try, which may itself change the words.
    const nkRobustLockState state = nkRobustLockStateOf(*mutex);
    EXPECT_EQ(state.held, step.shown.held);
    EXPECT_EQ(state.lost, step.shown.lost);
    if (step.tryResult >= 0) {
      const int tried = pthread_mutex_trylock(mutex);
      EXPECT_EQ(tried, step.tryResult);
      // Only a result of 0 took the lock here; EBUSY and ENOTRECOVERABLE leave nothing to let go.
      if (tried == 0) pthread_mutex_unlock(mutex);
    }
  }
  holder.reset();
  ::munmap(shared, sizeof(pthread_mutex_t));
}

// The library's own maker of a queue's file, building it through `build`.
using QueueSegment = bip::ipcdetail::managed_open_or_create_impl<bip::shared_memory_object, 0, true, false>;
// The library calls this on the new object's memory before it marks the object finished, so
// whatever whileBuilding waits for holds the object half-made. Returning true reports the build as
// successful.
struct Build {
  std::function<void()> whileBuilding;
  bool operator()(void*, std::size_t, bool) const {
    whileBuilding();
    return true;
  }
  static std::size_t get_min_size() { return 0; }
};

// Empty both when there is no such object and when its file is still too short to hold a mark, so
// that neither passes for a mark that reads unfinished.
std::optional<nkMadeMark> markOf(const std::string& name) {
  const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
  if (fd < 0) return std::nullopt;
  nkMadeMark mark = 0;
  const bool read = ::pread(fd, &mark, sizeof mark, kMadeMarkOffset) == static_cast<ssize_t>(sizeof mark);
  ::close(fd);
  return read ? std::optional<nkMadeMark>(mark) : std::nullopt;
}

// A maker in a child process that builds an object of `name` and waits, half-way,
// for the next line: "go" finishes the build, "die" ends the maker there.
nkChildProcess halfwayMaker(const std::string& name) {
  return nkChildProcess([name](nkParentLink& parent) {
    const Build build{[&parent] {
      parent.writeLine("building");
      std::string line;
      // The end of the parent's input counts as "die", so a test that stops early leaves no maker
      // waiting.
      if (!parent.readLine(line) || line == "die") ::_exit(0);
    }};
    QueueSegment made(bip::create_only, name.c_str(), 4096, bip::read_write, nullptr, build, bip::permissions(0600));
    parent.writeLine("made");
    std::string line;
    // Keeps the maker and its mapping in place while the test reads the mark; any line, or the end
    // of input, lets it go.
    parent.readLine(line);
    return 0;
  });
}

TEST(nkMadeMark, IsFinishedOnlyOnceTheMakerHasBuiltTheObject) {
  const nkScopedTestName pipe{"nkt"};
  const std::string& name = pipe;
  nkChildProcess maker = halfwayMaker(name);
  // This answer is sent from inside the build, so the object exists by now and its maker is
  // stopped between creating and finishing it.
  ASSERT_EQ(maker.answer(), "building");
  ASSERT_TRUE(markOf(name).has_value());
  EXPECT_FALSE(nkMadeMarkFinished(*markOf(name))) << "half-made";
  ASSERT_EQ(maker.ask("go"), "made");
  ASSERT_TRUE(markOf(name).has_value());
  EXPECT_TRUE(nkMadeMarkFinished(*markOf(name))) << "built";
}

TEST(nkMadeMark, StaysUnfinishedWhenTheMakerDiesHalfWay) {
  const nkScopedTestName pipe{"nkt"};
  const std::string& name = pipe;
  nkChildProcess maker = halfwayMaker(name);
  ASSERT_EQ(maker.answer(), "building");
  maker.tell("die");
  ASSERT_TRUE(maker.wait().exited());
  ASSERT_TRUE(markOf(name).has_value());
  // The same reading as for a maker still at work: the mark alone does not tell a slow maker from
  // a dead one.
  EXPECT_FALSE(nkMadeMarkFinished(*markOf(name)));
}

// The tests above drive the library's maker with a build of their own; this one goes through the
// two public types, a managed block and a message queue, to show that they leave the same mark.
TEST(nkMadeMark, MarksThePipesObjectsFinishedOnceTheLibraryMadeThem) {
  const nkScopedTestName blockName{"nkt_block"};
  const nkScopedTestName queueName{"nkt_queue"};
  const std::string& block = blockName;
  const std::string& queue = queueName;
  // The objects are declared after their names, so they are unmapped before the names are removed.
  bip::managed_shared_memory madeBlock(bip::create_only, block.c_str(), 4096);
  bip::message_queue madeQueue(bip::create_only, queue.c_str(), 4, 64);
  for (const std::string& name : {block, queue}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(markOf(name).has_value());
    EXPECT_TRUE(nkMadeMarkFinished(*markOf(name)));
  }
}

}  // namespace
