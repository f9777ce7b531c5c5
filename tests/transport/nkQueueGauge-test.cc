#include "nkQueueGauge.h"

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "nkChildProcess.h"
#include "nkLibraryLayouts.h"
#include "nkPipeMessage.h"
#include "nkQueueMover.h"
#include "nkTestName.h"

namespace bip = boost::interprocess;

namespace {

// A queue of the pipe's geometry at a name of the test's own, removed when the test ends.
struct ScopedQueue {
  explicit ScopedQueue(const std::string& what)
      : scoped("nkt_gauge_" + what),
        queue(std::make_unique<bip::message_queue>(bip::create_only, name.c_str(), kQueueDepth, kQueueMessageSize)) {}
  const nkScopedTestName scoped;
  const std::string& name = scoped;
  std::unique_ptr<bip::message_queue> queue;
};

// The queue's lock, reached from a mapping of our own.
struct QueueLock {
  explicit QueueLock(const std::string& name)
      : object(bip::open_only, name.c_str(), bip::read_write), region(object, bip::read_write) {}
  bip::interprocess_mutex& mutex() { return nkQueueLockIn(region.get_address()); }
  bip::shared_memory_object object;
  bip::mapped_region region;
};

TEST(nkQueueGauge, FollowsWhatAnotherProcessQueuesAndTakes) {
  ScopedQueue queue("queue");
  const nkQueueGauge gauge(queue.name);
  ASSERT_FALSE(gauge.blind());
  EXPECT_EQ(gauge.count(), 0u);
  EXPECT_FALSE(gauge.messageLikely());
  EXPECT_TRUE(gauge.roomLikely());

  nkChildProcess other = nkQueueMover(queue.name, kQueueMessageSize);
  ASSERT_EQ(other.ask("+3"), "done");
  EXPECT_EQ(gauge.count(), 3u);
  EXPECT_TRUE(gauge.messageLikely());
  EXPECT_TRUE(gauge.roomLikely());
  ASSERT_EQ(other.ask("+" + std::to_string(kQueueDepth - 3)), "done");
  EXPECT_EQ(gauge.count(), kQueueDepth);
  EXPECT_FALSE(gauge.roomLikely());
  ASSERT_EQ(other.ask("-" + std::to_string(kQueueDepth)), "done");
  EXPECT_EQ(gauge.count(), 0u);
  EXPECT_FALSE(gauge.messageLikely());
}

TEST(nkQueueGauge, AdvisesNoTryWhileTheLockIsHeld) {
  ScopedQueue queue("queue");
  std::array<std::uint8_t, kQueueMessageSize> chunk{};
  queue.queue->send(chunk.data(), chunk.size(), 0);
  const nkQueueGauge gauge(queue.name);
  QueueLock lock(queue.name);
  lock.mutex().lock();
  EXPECT_FALSE(gauge.messageLikely());
  EXPECT_FALSE(gauge.roomLikely());
  lock.mutex().unlock();
  EXPECT_TRUE(gauge.messageLikely());
  EXPECT_TRUE(gauge.roomLikely());
}

// A holder that dies leaves the lock lost for good, also once a try has found out.
TEST(nkQueueGauge, TellsALockWhoseHolderDied) {
  ScopedQueue queue("queue");
  const nkQueueGauge gauge(queue.name);
  EXPECT_FALSE(gauge.lockLost());
  nkChildProcess holder([name = queue.name](nkParentLink&) {
    QueueLock lock(name);
    lock.mutex().lock();
    // Still mapped when it dies, so the kernel marks the lock as its holder's death.
    ::_exit(0);
    return 0;
  });
  ASSERT_TRUE(holder.wait().exited());
  EXPECT_TRUE(gauge.lockLost());
  EXPECT_FALSE(gauge.lockHeld());
  EXPECT_THROW(queue.queue->get_num_msg(), bip::lock_exception);
  EXPECT_TRUE(gauge.lockLost());
  EXPECT_FALSE(gauge.lockHeld());
}

// What is not a queue of the pipe's shape leaves the gauge blind, and a blind gauge
// never holds a try back.
TEST(nkQueueGauge, IsBlindOverAnythingButAPipesQueue) {
  const std::string missing = nkTestName("nkt_gauge_missing");
  ScopedQueue otherShape("small");
  otherShape.queue.reset();
  bip::message_queue::remove(otherShape.name.c_str());
  bip::message_queue small(bip::create_only, otherShape.name.c_str(), 4, kQueueMessageSize);
  // The right size, but no queue's limits in it.
  const nkScopedTestName zerosName{"nkt_gauge_zeros"};
  const std::string& zeros = zerosName;
  {
    ScopedQueue sized("zeros_model");
    const int model = ::shm_open(("/" + sized.name).c_str(), O_RDONLY, 0);
    struct stat status;
    ASSERT_EQ(::fstat(model, &status), 0);
    ::close(model);
    const int fd = ::shm_open(("/" + zeros).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, status.st_size), 0);
    ::close(fd);
  }
  for (const std::string& name : {missing, otherShape.name, zeros}) {
    SCOPED_TRACE(name);
    const nkQueueGauge gauge(name);
    EXPECT_TRUE(gauge.blind());
    EXPECT_EQ(gauge.count(), nkQueueGauge::kUnknown);
    EXPECT_TRUE(gauge.roomLikely());
    EXPECT_TRUE(gauge.messageLikely());
  }
}

}  // namespace
