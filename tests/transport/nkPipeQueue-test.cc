/*
 * Drives the pipe's queue over a real Boost message queue in shared memory, with a child process
 * as the other end. The first test fills the queue to its depth, lets the child empty it and
 * compares the counts; the second has the child die with the queue's lock in hand and then tries
 * the locked moves. Each test makes its queue under a scoped name of its own, and the child
 * reaches it by opening that name.
 */
#include "nkPipeQueue.h"

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "nkChildProcess.h"
#include "nkLibraryLayouts.h"
#include "nkPipeError.h"
#include "nkPipeMessage.h"
#include "nkTestName.h"

namespace bip = boost::interprocess;

namespace {

using Chunk = std::array<std::uint8_t, kQueueMessageSize>;

nkPipeQueue makeQueue(const std::string& name) {
  return nkPipeQueue(
      std::make_unique<bip::message_queue>(bip::create_only, name.c_str(), kQueueDepth, kQueueMessageSize), name);
}

// The number lies in the first and last byte, so a chunk cut short doesn't compare equal; 300
// (0x12c) gives 0x2c first and 0x01 last. Numbers from 65536 on would repeat.
Chunk chunkNumbered(std::size_t number) {
  Chunk chunk{};
  chunk[0] = static_cast<std::uint8_t>(number);
  chunk[kQueueMessageSize - 1] = static_cast<std::uint8_t>(number >> 8);
  return chunk;
}

TEST(nkPipeQueue, FillsToItsDepthWithoutWaitingAndAnotherProcessTakesTheChunksInOrder) {
  const nkScopedTestName name{"nkt_queue"};
  nkPipeQueue queue = makeQueue(name);
  for (std::size_t number = 0; number < kQueueDepth; ++number)
    ASSERT_TRUE(queue.trySend(chunkNumbered(number).data())) << number;
  EXPECT_FALSE(queue.trySend(chunkNumbered(kQueueDepth).data())) << "a full queue took a chunk";
  EXPECT_EQ(queue.count(), kQueueDepth);
  EXPECT_EQ(queue.lockedCount(), kQueueDepth);

  nkChildProcess taker([name = name.name()](nkParentLink& parent) {
    nkPipeQueue other(std::make_unique<bip::message_queue>(bip::open_only, name.c_str()), name);
    Chunk chunk{};
    // Counting stops at the first chunk out of order as well as at an empty queue, so only the
    // full depth proves both.
    std::size_t inOrder = 0;
    while (other.tryReceive(chunk.data()) && chunk == chunkNumbered(inOrder)) ++inOrder;
    parent.writeLine(std::to_string(inOrder));
    return 0;
  });
  EXPECT_EQ(taker.answer(), std::to_string(kQueueDepth));
  EXPECT_EQ(taker.wait().exitCode(), 0);
  EXPECT_EQ(queue.count(), 0u);
  Chunk chunk{};
  EXPECT_FALSE(queue.tryReceive(chunk.data())) << "an empty queue gave a chunk";

  ASSERT_TRUE(queue.trySend(chunk.data()) && queue.trySend(chunk.data()));
  queue.drain();
  EXPECT_EQ(queue.lockedCount(), 0u);
}

// A process died holding the queue's lock: no end can move through it again, and each
// move says so as a lost pipe naming the queue, not as the library's own exception.
TEST(nkPipeQueue, EveryLockedMoveOnAQueueWhoseLockHolderDiedFailsWithLockLost) {
  const nkScopedTestName name{"nkt_queue"};
  nkPipeQueue queue = makeQueue(name);
  nkChildProcess holder([name = name.name()](nkParentLink&) {
    bip::shared_memory_object object(bip::open_only, name.c_str(), bip::read_write);
    bip::mapped_region region(object, bip::read_write);
    nkQueueLockIn(region.get_address()).lock();
    ::_exit(0);  // still mapped, so the kernel marks the lock with its holder's death
    return 0;
  });
  // The child must be dead before the moves start; a live holder's lock would be held, not lost.
  ASSERT_TRUE(holder.wait().exited());

  Chunk chunk{};
  // The moves run in this order on one queue: trySend is first to meet the dead holder's lock, and
  // the others meet it after that discovery.
  const std::pair<const char*, std::function<void()>> moves[] = {
      {"trySend", [&] { queue.trySend(chunk.data()); }},
      {"tryReceive", [&] { queue.tryReceive(chunk.data()); }},
      {"lockedCount", [&] { queue.lockedCount(); }},
      {"drain", [&] { queue.drain(); }}};
  for (const auto& [what, move] : moves) {
    SCOPED_TRACE(what);
    try {
      move();
      ADD_FAILURE() << "moved through a lock whose holder died";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), nkPipeErrc::lockLost) << error.what();
      EXPECT_TRUE(nkPipeLost(error.code()));
      EXPECT_NE(std::string(error.what()).find(name.name()), std::string::npos) << error.what();
    }
  }
}

}  // namespace
