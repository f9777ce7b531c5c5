#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include "nkLivenessFile.h"
#include "nkPipeMessage.h"
#include "nkPipeObjects.h"
#include "nkQueueGauge.h"

struct nkBackoffLadder;
struct nkPipeEndsTable;

// Why the last send, sendData or receive of an end returned.
enum class nkWaitEnd {
  Completed,      // the whole message moved
  Deadline,       // a chunk's timeout passed
  OtherSideGone,  // the other side is known to have died or left
  Stalled,        // the other side lives but made no progress for the stall limit
  Stopped,        // the stop flag was raised
  Dropped,        // the message in progress was refused and no further chunk waits
};

// What this end can tell about the other side. Unknown: it shows none of our ends'
// evidence (a wire-only end); every wait treats it as alive.
enum class nkLiveness { Alive, Dead, Unknown };

// What an end is for. Any: an end as the wire describes it, nothing more. Host: the
// one host of the name; it refuses to open beside a live host end of ours, takes
// the leftovers of an earlier host away and clears a departed peer's traces. Peer:
// joins only a pipe that exists, and only as its secondary side, and drops whatever
// the host had queued before it came.
enum class nkPipeRole { Any, Host, Peer };

// One end of a two-way pipe between two processes, over three named shared objects:
// the control block N ("id", "ref", "mutex") and the queues N_1 and N_2. The end owns
// its attachments to them and its liveness file; the objects are shared by every end
// of the name. A closed end (never opened, or its open failed) holds no queue; an end
// closes only by being destroyed. One thread at a time.
//
// Evidence, never presumption. The wire's own signs ("ref", "id") are all that a
// wire-only end shows. Our ends add evidence where only they look (nkLivenessFile.h,
// nkPipeEndsTable.h): locks that the kernel drops when an end dies, and a record of
// which "ref" counts and which "id" belong to ends of ours. The rules:
// - The other side is Alive while an end of ours holds its side's lock, Dead once
//   such an end was seen and none holds it any more (for a peer: once no host end of
//   the host process it attached to holds the host lock, so a host that reopens its
//   end stays the host, another host process on the name does not), and Unknown
//   when it never showed any; Unknown counts as alive for every wait.
// - Only what is proven stale is repaired: the count and "id" of an end of ours whose
//   lock is free. "ref" beyond our live ends counts wire-only ends, so an open, a
//   close and the leftover clean-up leave objects with such a count alone; objects
//   are removed only when "ref" comes to 0. A failed open removes only what it made.
// - A host end watches its peer: when the secondary "id" changes or clears (a clean
//   leave, a new peer) or its end of ours died, the replies it had queued are
//   drained, a reply in progress is abandoned (a send looks at "id" before every
//   chunk), and a reply to a request of a peer that has left is not sent, so that
//   the next peer reads only answers to its own requests. Requests stay: a script
//   sent just before its peer left still runs, but its outcome goes nowhere. Which
//   requests a peer that left had queued is known from the queue's count at the
//   host's last look that still showed that peer's "id"; a request that arrived
//   after that look is taken for the new peer's. A host that finds the mark of an
//   earlier host of another process with no live host end drops the requests queued
//   for that host; a host that reopens its own end keeps them.
// - A host end that had to take the secondary side (a wire-only end opened first)
//   takes the primary side once it is the only end counted in "ref", so that a host
//   ends up as the host and the next peer joins by the wire's rules.
// - A forked child's copy of an end is inert: its destructor touches no shared state.
class nkMessagePipe {
 public:
  using MessageQueue = boost::interprocess::message_queue;

  explicit nkMessagePipe(const std::string& name, nkPipeRole role = nkPipeRole::Any);
  virtual ~nkMessagePipe();
  nkMessagePipe(const nkMessagePipe&) = delete;
  nkMessagePipe& operator=(const nkMessagePipe&) = delete;

  // Attaches this end and settles its role. False when already open, and on failure,
  // after writing "shared memory error: <reason>" on stderr.
  bool open();
  // The same, but a failure throws std::system_error: ENOENT when a peer finds no
  // pipe (or it vanished while attaching), EBUSY when a peer finds the secondary side
  // taken, EADDRINUSE when a host finds a live host end, ETIMEDOUT when another
  // process holds a lock that the open needs past the open patience (at once when
  // the stop flag is raised), errno for the rest. A close waits a shorter bound and,
  // past it, leaves its count for the next end's sweep.
  void attach();

  // Timeouts are in milliseconds and bound each chunk; 0 waits without limit while
  // the other side lives or is unknown. Every wait ends, false, once the other side is
  // known dead, stalls past the stall limit or the stop flag is raised; lastWaitEnd()
  // says which. A receive whose message in progress was refused returns false at once
  // when no further chunk waits. On an end that is not open they return false (0) and
  // touch nothing.
  bool send(nkPipeMessage& message, std::uint32_t timeout);
  bool sendData(const std::string& key, const void* data, std::uint64_t size, std::uint32_t timeout);
  bool receive(nkPipeMessage& message, std::uint32_t timeout);
  // The number of chunks waiting in the receive queue; never waits. A host end first
  // clears the traces of a peer that has left.
  std::uint64_t pendingMessages();

  // 0 (the default) waits as the wire does, without limit. Otherwise a wait ends
  // (Stalled) when the other side, alive or unknown, has taken no chunk from our send
  // queue and sent none to us for that long; a slow but steady reader is never cut off.
  void setStallLimit(std::chrono::milliseconds limit) { stallLimit = limit; }
  // Every wait ends (Stopped) soon after *flag becomes true; null removes it. The
  // flag is read lock-free, so a signal handler may set it.
  void setStopFlag(const std::atomic<bool>* flag) { stopFlag = flag; }
  // How long an open waits for a lock that another process holds (the gate, "mutex",
  // its side's lock, a queue's own lock) before it fails with ETIMEDOUT: an end
  // stopped inside its own open or close, or a lock planted by a process that can
  // only read the objects, must not hold every other end for ever.
  static constexpr std::chrono::milliseconds kDefaultOpenPatience{2000};
  void setOpenPatience(std::chrono::milliseconds patience) { openPatience = patience; }
  nkWaitEnd lastWaitEnd() const { return waitEnd; }

  const std::string& name() const { return pipeName; }
  bool isOpen() const { return opened; }
  bool isSecondarySide() const { return secondarySide; }
  // A forked child's copy of an open end, which neither reads nor writes.
  bool isInherited() const { return opened && liveness.inherited(); }
  // Dead on an end that is not open.
  nkLiveness otherSide() const;
  // A peer's end: whether the host process it attached to still exists, so that a
  // host end that is Dead may be back (the host reopening its pipe).
  bool otherSideMayReturn() const;

  // Our host's end: makes the feature bits (nkPipeExtensions.h) visible to our peers,
  // now and after every later open of this end.
  void advertise(std::uint64_t features);
  // Our peer's end: the host's advertised bits; 0 for a host that advertises none.
  // A host end's bits go with it, when it closes or is swept as dead, so a wire-only
  // host that serves the name later is not taken for ours.
  std::uint64_t advertisedFeatures() const;

 private:
  // A queue the pipe uses and the gauge over its header, which travel together.
  struct Queue {
    std::unique_ptr<MessageQueue> queue;
    nkQueueGauge gauge;
    std::string name;
    MessageQueue* operator->() const { return queue.get(); }
    MessageQueue& operator*() const { return *queue; }
    // The queue just opened or made at `queueName`, and a gauge over its header.
    void take(std::unique_ptr<MessageQueue> opened, const std::string& queueName) {
      queue = std::move(opened);
      gauge = nkQueueGauge(queueName);
      name = queueName;
    }
    void reset() {
      queue.reset();
      gauge = nkQueueGauge();
      name.clear();
    }
  };
  struct Attempt;
  bool tryAttach(Attempt& attempt);
  bool attachQueue(const std::string& queueName, Queue& queue);
  void awaitMade(const std::string& objectName);
  void takeEndSlot();
  void drainWithin(Queue& queue, const std::string& queueName);
  [[noreturn]] void failHeld(const std::string& what) const;
  bool watchPeer();
  bool peerLeft();
  bool idleLookDue();
  void takePrimarySide();
  void forgetPeer();
  std::uint64_t currentPeer() const;
  void noteReceivedChunk(bool firstOfMessage);
  void checkObjectsAtNames() const;
  static std::uint64_t queued(const Queue& queue);
  bool countOut();
  void close() noexcept;
  template <class Likely, class TryOnce>
  bool waitFor(std::uint32_t timeout, const nkBackoffLadder& pace, const nkQueueGauge& gauge, Likely likely,
               TryOnce tryOnce, bool replying = false);
  bool finish(nkWaitEnd end) {
    waitEnd = end;
    return end == nkWaitEnd::Completed;
  }

  bool opened = false;
  std::string pipeName;
  nkPipeObjectNames objectNames;
  nkPipeRole role;
  Queue receiveQueue;
  Queue sendQueue;
  std::unique_ptr<boost::interprocess::managed_shared_memory> controlBlock;
  std::uint64_t* id = nullptr;                      // borrowed, inside controlBlock
  std::uint32_t* ref = nullptr;                     // borrowed, inside controlBlock
  boost::interprocess::interprocess_mutex* mutex = nullptr;  // borrowed, inside controlBlock
  nkPipeEndsTable* table = nullptr;                 // borrowed, inside controlBlock
  // Unique among the ends on this machine: 64 random bits (two copies of the
  // transport in one process, the module's and a peer library's, share no counter).
  std::uint64_t identity;
  bool secondarySide = false;
  nkLivenessFile liveness;
  int endSlot = -1;
  // Evidence of the other side: whether an end of ours was seen on it (Host, Any),
  // the process of the host end a peer attached to (Peer, 0 for a host that shows
  // none), the secondary "id" a host last saw.
  mutable bool otherSideSeen = false;
  pid_t attachedHostProcess = 0;
  std::uint64_t watchedPeer = 0;
  std::uint64_t askingPeer = 0;  // the peer that sent the last request, 0 for one that left
  // Of the chunks at the head of the receive queue: how many were queued while the
  // watched peer was there, and how many of those a peer that has left queued.
  std::uint64_t attributedChunks = 0;
  std::uint64_t staleChunks = 0;
  // A new "id" seen while the replies could not be drained; the next look takes it.
  bool peerChangeWaits = false;
  // An idle host's polls look at its peer when "id" changes and otherwise at most once
  // per interval, so that polling an empty queue stays as cheap as counting it.
  std::uint32_t idlePolls = 0;
  std::chrono::steady_clock::time_point nextIdleLook{};
  std::chrono::steady_clock::time_point nextObjectsLook{};
  // Who sent the message being received, as far as the counts above tell.
  static constexpr std::uint64_t kSenderUnknown = ~std::uint64_t(0);
  std::uint64_t messageSender = kSenderUnknown;
  std::chrono::milliseconds stallLimit{0};
  std::chrono::milliseconds openPatience = kDefaultOpenPatience;
  std::uint64_t ownFeatures = 0;
  const std::atomic<bool>* stopFlag = nullptr;
  nkWaitEnd waitEnd = nkWaitEnd::Completed;
};
