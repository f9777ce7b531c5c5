/*
 * Moves fixed-size chunks through one shared queue and, after each move, rings the other end's
 * bell if one is set. A try goes to the library's queue and takes its lock. Counts come from the
 * gauge's mapping unless it is blind.
 */
#include "nkPipeQueue.h"

#include <array>
#include <utility>

#include "nkDoorbell.h"
#include "nkLibraryFailure.h"
#include "nkPipeMessage.h"

namespace bip = boost::interprocess;

nkPipeQueue::nkPipeQueue(std::unique_ptr<bip::message_queue> opened, const std::string& queueName)
    : queue(std::move(opened)), view(queueName), queueName(queueName) {}

static_assert(nkQueueGauge::kUnknown == nkBellWant::kUnknownCount, "a blind gauge's count meets every batch");

bool nkPipeQueue::trySend(const std::uint8_t* chunk) {
  // With one priority for every chunk, the library hands them out in the order they were sent.
  if (!nkFromLibrary(queueName, true, [&] { return queue->try_send(chunk, kQueueMessageSize, 0); })) return false;
  // The flags are the chunk's first word, little-endian, and ChunkLast fits its first byte.
  if (otherSide) nkRing(*otherSide, true, (chunk[0] & ChunkLast) != 0, [&] { return view.count(); });
  return true;
}

bool nkPipeQueue::tryReceive(std::uint8_t* chunk) {
  bip::message_queue::size_type received = 0;
  unsigned int priority = 0;
  if (!nkFromLibrary(queueName, true,
                     [&] { return queue->try_receive(chunk, kQueueMessageSize, received, priority); }))
    return false;
  if (otherSide) nkRing(*otherSide, false, false, [&] { return view.count(); });
  return true;
}

std::uint64_t nkPipeQueue::count() const { return view.blind() ? lockedCount() : view.count(); }

std::uint64_t nkPipeQueue::lockedCount() const {
  return nkFromLibrary(queueName, true, [&] { return queue->get_num_msg(); });
}

// Stops at the first empty try, so chunks sent meanwhile go too; each one taken rings the bell.
void nkPipeQueue::drain() {
  std::array<std::uint8_t, kQueueMessageSize> buffer;
  while (tryReceive(buffer.data())) {
  }
}
