#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include "nkPipeLockFile.h"
#include "nkPipeMessage.h"

constexpr std::size_t kControlBlockSize = 4096;

// Why the last send, sendData or receive of an end returned.
enum class nkWaitEnd {
  Completed,      // the whole message moved
  Deadline,       // a chunk's timeout passed
  OtherSideGone,  // the other side is known to have died
  Stalled,        // the other side lives but made no progress for the stall limit
  Stopped,        // the stop flag was raised
  Dropped,        // the message in progress was refused and no further chunk waits
};

// What this end can tell about the other side. Unknown: it shows none of our ends'
// evidence (a wire-only end); every wait treats it as alive.
enum class nkLiveness { Alive, Dead, Unknown };

// One end of a two-way pipe between two processes, over three named shared objects:
// the control block N ("id", "ref", "mutex") and the queues N_1 and N_2. The end owns
// its attachments to them; the objects are shared by every end of the name and the
// last end to close removes them. A closed end (never opened, or its open failed)
// holds no queue; an end closes only by being destroyed. One thread at a time.
class nkMessagePipe {
 public:
  using MessageQueue = boost::interprocess::message_queue;

  explicit nkMessagePipe(const std::string& name);
  virtual ~nkMessagePipe();
  nkMessagePipe(const nkMessagePipe&) = delete;
  nkMessagePipe& operator=(const nkMessagePipe&) = delete;

  // Attaches this end and settles its role. False when already open, and on failure,
  // after writing "shared memory error: <reason>" on stderr.
  bool open();

  // Timeouts are in milliseconds and bound each chunk; 0 waits without limit while
  // the other side lives or is unknown. Every wait ends, false, once the other side is
  // known dead, stalls past the stall limit or the stop flag is raised; lastWaitEnd()
  // says which. A receive whose message in progress was refused returns false at once
  // when no further chunk waits. On an end that is not open they return false (0) and
  // touch nothing.
  bool send(nkPipeMessage& message, std::uint32_t timeout);
  bool sendData(const std::string& key, const void* data, std::uint64_t size, std::uint32_t timeout);
  bool receive(nkPipeMessage& message, std::uint32_t timeout);
  // The number of chunks waiting in the receive queue; never waits.
  std::uint64_t pendingMessages();

  // 0 (the default) waits as the wire does, without limit. Otherwise a wait ends
  // (Stalled) when the other side, alive or unknown, has taken no chunk from our send
  // queue and sent none to us for that long; a slow but steady reader is never cut off.
  void setStallLimit(std::chrono::milliseconds limit) { stallLimit = limit; }
  // Every wait ends (Stopped) soon after *flag becomes true; null removes it. The
  // flag is read lock-free, so a signal handler may set it.
  void setStopFlag(const std::atomic<bool>* flag) { stopFlag = flag; }
  nkWaitEnd lastWaitEnd() const { return waitEnd; }

  nkLiveness otherSide() const;

  // Our host's end: makes the feature bits (nkPipeExtensions.h) visible to our peers.
  // Throws interprocess_exception when the control block has no room for them.
  void advertise(std::uint64_t features);
  // Our peer's end: the host's advertised bits; 0 for a host that advertises none.
  std::uint64_t advertisedFeatures() const;

  const std::string& name() const { return pipeName; }
  bool isOpen() const { return opened; }
  bool isSecondarySide() const { return secondarySide; }
  // Whether any end of the other side is alive; false on an end that is not open.
  bool otherSideAlive() const;

 private:
  void removeStaleFiles(const std::string& name);
  bool attachQueue(const std::string& queueName, std::unique_ptr<MessageQueue>& queue);
  static void removeSharedObjects(const std::string& name);
  void close() noexcept;
  template <class TryOnce>
  bool waitFor(std::uint32_t timeout, TryOnce tryOnce);
  bool finish(nkWaitEnd end) {
    waitEnd = end;
    return end == nkWaitEnd::Completed;
  }

  bool opened = false;
  std::string pipeName;
  std::unique_ptr<MessageQueue> receiveQueue;
  std::unique_ptr<MessageQueue> sendQueue;
  std::unique_ptr<boost::interprocess::managed_shared_memory> controlBlock;
  std::uint64_t* id = nullptr;                      // borrowed, inside controlBlock
  std::uint32_t* ref = nullptr;                     // borrowed, inside controlBlock
  boost::interprocess::interprocess_mutex* mutex = nullptr;  // borrowed, inside controlBlock
  // Unique among live ends on this machine: the process id and a per-process count.
  std::uint64_t identity;
  bool secondarySide = false;
  std::unique_ptr<nkPipeLockFile> liveness;
  std::chrono::milliseconds stallLimit{0};
  const std::atomic<bool>* stopFlag = nullptr;
  nkWaitEnd waitEnd = nkWaitEnd::Completed;
};
