/*
 * Checks nkSharedMemoryFile against the running system: the flags and mode of what it opens, who
 * closes a descriptor, which errors come out, and the locks on its ranges. The fixture gives each
 * test a name, and make() creates the object under it exclusively, so it can succeed only once
 * while the object exists; later opens use the name directly. Checks that need a second process
 * run in an nkChildProcess, which reports by its exit code or by answers over the link.
 */
#include "nkSharedMemoryFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include "nkChildProcess.h"
#include "nkTestName.h"

namespace {

// F_GETFD fails on a number that is not open. Numbers are reused, so the answer is about the old
// file only if nothing was opened since.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class nkSharedMemoryFileTest : public ::testing::Test {
 protected:
  nkSharedMemoryFile make() { return nkSharedMemoryFile::open(name, O_RDWR | O_CREAT | O_EXCL); }

  const nkScopedTestName object{"nkt"};
  // Initialised from `object`, so it has to stay declared after it.
  const std::string& name = object;
};

TEST_F(nkSharedMemoryFileTest, OpensOwnerOnlyNonBlockingAndClosedOnExecAndClosesInItsDestructor) {
  // Declared outside the block, so that the number can still be probed after the file's destructor
  // has run.
  int fd = -1;
  {
    const nkSharedMemoryFile file = make();
    ASSERT_TRUE(file);
    fd = file.descriptor();
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    struct stat status;
    ASSERT_EQ(::fstat(fd, &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const nkSharedMemoryFile again = nkSharedMemoryFile::open(name, O_RDONLY);
    EXPECT_NE(again.descriptor(), fd);
  }
  EXPECT_FALSE(isOpen(fd));
}

TEST_F(nkSharedMemoryFileTest, MovesHandTheDescriptorOverAndEachIsClosedOnce) {
  nkSharedMemoryFile first = make();
  const int firstFd = first.descriptor();
  nkSharedMemoryFile moved(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(first.descriptor(), -1);
  EXPECT_EQ(moved.descriptor(), firstFd);

  nkSharedMemoryFile second = nkSharedMemoryFile::open(name, O_RDONLY);
  const int secondFd = second.descriptor();
  // `moved` already owns firstFd, so the assignment has to close that one before or after it takes
  // over secondFd.
  moved = std::move(second);
  EXPECT_FALSE(isOpen(firstFd)) << "the file moved onto kept its old descriptor open";
  EXPECT_EQ(moved.descriptor(), secondFd);
  EXPECT_TRUE(isOpen(secondFd));

  const int released = moved.release();
  EXPECT_EQ(released, secondFd);
  EXPECT_FALSE(moved);
  // Assigning an empty file closes whatever `moved` still owns. After release() that is nothing,
  // so the number stays open and the test has to close it itself.
  moved = nkSharedMemoryFile();
  EXPECT_TRUE(isOpen(released)) << "a released descriptor was closed";
  ::close(released);
  static_assert(std::is_nothrow_move_constructible<nkSharedMemoryFile>::value &&
                    std::is_nothrow_move_assignable<nkSharedMemoryFile>::value && !std::is_copy_constructible<nkSharedMemoryFile>::value,
                "movable, never copied");
}

// One way for an open to fail. `prepare` sets up the state and returns the name to open; it runs
// once, and both forms of open are then tried on that name.
struct Refusal {
  const char* what;
  std::function<std::string(const std::string& name)> prepare;  // the name to open
  int flags;
  int error;
};

TEST_F(nkSharedMemoryFileTest, RefusesWhatTheSystemRefusesByBothFormsWithErrnoAndTheName) {
  const nkScopedTestName linkName = nkScopedTestName::exactly(name + "_link");
  const std::string& link = linkName;
  const std::vector<Refusal> refusals = {
      {"a missing object", [](const std::string& base) { return base + "_missing"; }, O_RDONLY, ENOENT},
      {"an object that exists, made exclusively",
       [this](const std::string& base) {
         // The returned file is closed at once, but the object keeps its name, and that is what
         // the exclusive open runs into.
         make();
         return base;
       },
       O_RDWR | O_CREAT | O_EXCL, EEXIST},
      {"a link", [&link](const std::string& base) {
         // Linux keeps shared memory objects as files in /dev/shm, so a symbolic link can be put
         // among them. Opening it gives ELOOP because the link is not followed.
         if (::symlink(("/dev/shm/" + base).c_str(), ("/dev/shm/" + link).c_str()) != 0)
           throw std::runtime_error("symlink");
         return link;
       },
       O_RDONLY, ELOOP},
      {"a name past the system's limit", [](const std::string&) { return std::string(NAME_MAX + 1, 'n'); }, O_RDONLY,
       ENAMETOOLONG},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    const std::string target = refusal.prepare(name);
    try {
      nkSharedMemoryFile::open(target, refusal.flags);
      ADD_FAILURE() << "opened";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), refusal.error) << error.what();
      EXPECT_NE(std::string(error.what()).find(target), std::string::npos) << error.what();
    }
    // The refused open above created nothing, so this form meets the same state and must report
    // the same error, without throwing.
    std::error_code error;
    const nkSharedMemoryFile file = nkSharedMemoryFile::open(target, refusal.flags, error);
    EXPECT_FALSE(file);
    EXPECT_EQ(error.value(), refusal.error);
  }
}

// A process started with its standard streams closed hands their numbers to the
// next files it opens; a print would then land in the object.
TEST_F(nkSharedMemoryFileTest, NeverTakesAStandardStreamsNumber) {
  make();
  nkChildProcess child([this](nkParentLink&) {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    // The system hands out the lowest free number, so with all three streams closed a plain open
    // would get 0. Both files stay open until the return, so each needs a number of its own above
    // 2.
    const nkSharedMemoryFile thrown = nkSharedMemoryFile::open(name, O_RDONLY);
    std::error_code error;
    const nkSharedMemoryFile quiet = nkSharedMemoryFile::open(name, O_RDONLY, error);
    return !error && thrown.descriptor() > STDERR_FILENO && quiet.descriptor() > STDERR_FILENO ? 0 : 1;
  });
  EXPECT_EQ(child.wait().exitCode(), 0) << "a file took a standard stream's number";
}

TEST_F(nkSharedMemoryFileTest, StandardLockHoldersHoldARangeAgainstAnotherProcess) {
  nkSharedMemoryFile file = make();
  // A second open in the same process still sees the first one's lock as held by others: a hold
  // belongs to the open file, not to the process.
  const nkSharedMemoryFile observer = nkSharedMemoryFile::open(name, O_RDONLY);
  nkChildProcess other([this](nkParentLink& parent) {
    // Opens the object anew, since the descriptor inherited from the parent would share the
    // parent's open file and with it the lock.
    const nkSharedMemoryFile theirs = nkSharedMemoryFile::open(name, O_RDWR);
    for (std::string line; parent.readLine(line);) {
      // Tries for an exclusive lock, which a shared hold refuses as well, and gives it straight
      // back so that the probe changes nothing for the next question.
      const bool free = theirs.range(0, 1).try_lock();
      if (free) theirs.range(0, 1).unlock();
      parent.writeLine(free ? "free" : "held");
    }
    return 0;
  });
  nkSharedMemoryFile::Range range = file.range(0, 1);
  {
    std::unique_lock<nkSharedMemoryFile::Range> held(range);
    EXPECT_EQ(other.ask("try"), "held");
    EXPECT_TRUE(observer.range(0, 1).heldByOthers());
  }
  EXPECT_EQ(other.ask("try"), "free");
  {
    std::shared_lock<nkSharedMemoryFile::Range> shared(range);
    EXPECT_EQ(other.ask("try"), "held");
    EXPECT_TRUE(observer.range(0, 1).try_lock_shared()) << "a shared hold kept another shared one out";
    observer.range(0, 1).unlock_shared();
  }
  EXPECT_EQ(other.ask("try"), "free");
}

// An unlock runs inside the holders' destructors: one that fails must not throw there.
TEST_F(nkSharedMemoryFileTest, UnlockAfterItsFileClosedNeitherThrowsNorEndsTheProcess) {
  nkSharedMemoryFile file = make();
  nkSharedMemoryFile::Range range = file.range(0, 1);
  static_assert(noexcept(range.unlock()) && noexcept(range.unlock_shared()), "unlocks never throw");
  {
    std::unique_lock<nkSharedMemoryFile::Range> held(range);
    // Closes the file while `held` still owns the lock, so the destructor at the end of the block
    // unlocks a range whose file is gone.
    file = nkSharedMemoryFile();
  }
  // Taking a lock on a file that is not open is an error the caller sees.
  EXPECT_THROW(range.lock(), std::system_error);
  EXPECT_THROW(range.try_lock_shared(), std::system_error);
  const nkSharedMemoryFile fresh = nkSharedMemoryFile::open(name, O_RDWR);
  // The unlock came too late to do this; closing the file is what let the lock go.
  EXPECT_FALSE(fresh.range(0, 1).heldByOthers()) << "the close left a lock behind";
}

}  // namespace
