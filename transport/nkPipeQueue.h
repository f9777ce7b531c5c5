#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/interprocess/ipc/message_queue.hpp>

#include "nkQueueGauge.h"

struct nkDoorbell;

// One queue of the pipe as this end holds it: the library's queue, owned, and the
// gauge over its header, which travel together. Empty when default-constructed or
// moved from. The library's failures come out as std::system_error (nkLibraryFailure.h)
// of a queue in use: a lock whose holder died is lockLost, anything else libraryFailure.
class nkPipeQueue {
 public:
  nkPipeQueue() = default;
  nkPipeQueue(std::unique_ptr<boost::interprocess::message_queue> opened, const std::string& queueName);

  explicit operator bool() const { return queue != nullptr; }
  const std::string& name() const { return queueName; }
  const nkQueueGauge& gauge() const { return view; }

  // One chunk of kQueueMessageSize bytes, without waiting: false when the queue is
  // full (trySend) or empty (tryReceive). A chunk that moved rings the bell of the
  // queue's other end, when one is set.
  bool trySend(const std::uint8_t* chunk);
  bool tryReceive(std::uint8_t* chunk);
  // The other side's bell (borrowed, in the control block), or none.
  void ringsAfterMoves(nkDoorbell* bell) { otherSide = bell; }
  // The chunks queued: lock-free through the gauge, under the queue's lock only when
  // the gauge is blind.
  std::uint64_t count() const;
  // The same, always under the queue's lock.
  std::uint64_t lockedCount() const;
  // Takes every chunk queued now.
  void drain();

 private:
  std::unique_ptr<boost::interprocess::message_queue> queue;
  nkQueueGauge view;
  std::string queueName;
  nkDoorbell* otherSide = nullptr;
};
