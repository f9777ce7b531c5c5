#pragma once

#include <cstdint>
#include <string>

#include "nkPipeObjects.h"

// A read-only view of a queue's header, read without the queue's lock: how many
// messages it holds and whether its lock is taken. Every try at a queue takes that
// lock, which the other side needs for each chunk it moves, and a taker that finds it
// held sleeps in the kernel; a wait that looks here first tries only when a try can
// succeed, and sees the other side's progress without disturbing it.
//
// What it shows is a hint, true a moment ago. A gauge that cannot map the queue, or
// finds a header of another shape there, is blind: it always answers "worth a try".
class nkQueueGauge {
 public:
  nkQueueGauge() = default;
  // Maps the header of the queue at `queueName`, the one just opened; never throws.
  explicit nkQueueGauge(const std::string& queueName);
  ~nkQueueGauge();
  nkQueueGauge(nkQueueGauge&& other) noexcept;
  nkQueueGauge& operator=(nkQueueGauge&& other) noexcept;
  nkQueueGauge(const nkQueueGauge&) = delete;
  nkQueueGauge& operator=(const nkQueueGauge&) = delete;

  bool blind() const { return mapping == nullptr; }
  // Which file it maps; all zero when blind.
  const nkObjectIdentity& identity() const { return mapped; }
  // The messages queued; kUnknown when blind.
  static constexpr std::uint64_t kUnknown = ~std::uint64_t(0);
  std::uint64_t count() const;
  // Whether a live process holds the queue's lock, so that a try would wait in the
  // kernel until it lets go (for ever, if it is stopped). A lock whose holder died
  // counts as free: a try then reports it. False when blind.
  bool lockHeld() const;
  // Whether the lock's holder died holding it, so that every later use of the queue
  // fails. False when blind.
  bool lockLost() const;
  // Whether a try_send (room) or a try_receive (a message) may succeed now: the count
  // allows it and nobody holds the lock. Always true when blind.
  bool roomLikely() const;
  bool messageLikely() const;

 private:
  void unmap() noexcept;

  void* mapping = nullptr;  // owned: the start of the queue's file, as far as its header
  nkObjectIdentity mapped;
};
