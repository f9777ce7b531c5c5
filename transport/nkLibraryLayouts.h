#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace boost {
namespace interprocess {
class interprocess_mutex;
}  // namespace interprocess
}  // namespace boost

// The private memory of the libraries under the pipe, read in this one place: where
// the shared-object library keeps a queue's header in the queue's file and what the
// header holds, the mark it writes while it makes an object, the size it gives a
// queue file, and the words of the C library's robust mutex that tell whether a lock
// is held or its holder died. Our ends read them to wait without taking a lock that
// a stopped process could hold for ever, and to refuse objects of another shape.
//
// The source asserts at compile time every offset and size it relies on, for the
// library release and the platform they were verified on (tests/transport hold each
// accessor against the library's public behaviour). Another library release does not
// compile. Where the platform differs, what cannot hold is blind instead:
// nkQueueHeaderView::readable() is false (a gauge over a queue then always says "worth
// a try"), and where the mutex's words cannot be read a lock is never seen held or
// lost, so a try finds out the library's way.

// The size of the file that the library makes for a queue of these limits.
std::size_t nkQueueFileSize(std::size_t messageSize, std::size_t depth);

// The library's mark at the start of an object that it makes by open-or-create (a
// managed segment, a queue): a word that says "finished" once its maker has built
// the object, and something else while it sizes and builds it, or after it died or
// failed half-way.
using nkMadeMark = std::uint32_t;
constexpr std::size_t kMadeMarkOffset = 0;
bool nkMadeMarkFinished(nkMadeMark mark);

// What a robust process-shared mutex's words say, read without taking it; a hint,
// true a moment ago.
struct nkRobustLockState {
  bool held = false;  // a thread holds it: a taker would wait until it lets go
  bool lost = false;  // its holder died holding it, unrepaired: every later use fails
};
// Whether this build can read a mutex's words; where it cannot, every state is {}.
bool nkRobustLockReadable();
nkRobustLockState nkRobustLockStateOf(const pthread_mutex_t& mutex);

// The library's try of one of its mutexes, except that a mutex whose words say it is
// lost fails as the library's try of a lost one does (lock_exception, not_recoverable)
// whatever its futex word shows: a try of a lost mutex takes that word before it sees
// the mark and lets go, so a taker killed in between leaves its thread id there, with
// nothing to mark its death, and the library's try would find it held for ever.
bool nkTryLockUnlessLost(boost::interprocess::interprocess_mutex& mutex);

// A read-only view of a queue's header, in a mapping of at least mappedBytes() from
// the start of the queue's file, read without the queue's lock. The view owns
// nothing; the mapping must outlive it.
class nkQueueHeaderView {
 public:
  // Whether this build knows the header's place and layout; no view is made where not.
  static bool readable();
  // How much of the file, from its start, holds the header.
  static std::size_t mappedBytes();

  explicit nkQueueHeaderView(const void* fileStart) : file(static_cast<const unsigned char*>(fileStart)) {}

  // The limits the queue's maker gave it; written once, before the queue's name is usable.
  std::uint64_t maxMessages() const;
  std::uint64_t maxMessageSize() const;
  // The messages queued. Acquire: what the sender wrote before it queued is seen with it.
  std::uint64_t count() const;
  nkRobustLockState lock() const;

 private:
  const unsigned char* file;
};

// The queue's own lock, in a writable mapping of the same span, for a process that
// must hold it outside the queue's operations, as one stopped inside them would (the
// fault tests). Only where nkQueueHeaderView::readable().
boost::interprocess::interprocess_mutex& nkQueueLockIn(void* fileStart);
