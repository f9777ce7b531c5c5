#include "nkMessagePipe.h"

#include <array>
#include <iostream>
#include <mutex>
#include <utility>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "nkBackoff.h"
#include "nkPipeEndsTable.h"

namespace bip = boost::interprocess;

namespace {

// Scripts and frames cross the pipe: no other local user may read or drive it.
bip::permissions ownerOnly() {
  bip::permissions permissions;
  permissions.set_permissions(0600);
  return permissions;
}

// Objects that vanish or reappear under an open make it start again, but not for ever.
constexpr int kMaxAttachAttempts = 100;
// How often a wait looks whether the other side still lives and moves.
constexpr std::chrono::milliseconds kLivenessInterval(5);
// How many spins of a wait may pass without looking at the clock and the stop flag.
constexpr std::uint32_t kSpinsPerCheck = 1024;
// A host's reply looks at its peer fully (dead ends of ours included) this often, in
// chunks, beside the cheap look at "id" before every chunk.
constexpr std::uint64_t kChunksPerPeerLook = 64;
// How often an idle host's polls sweep dead ends and look at its peer, and how many
// polls share one clock reading.
constexpr std::chrono::milliseconds kIdleLookInterval(1);
constexpr std::uint32_t kIdlePollsPerClockReading = 8;
// How often a host looks whether its objects are still the ones at their names.
constexpr std::chrono::milliseconds kObjectsLookInterval(100);
// A close gives up sooner, since the sweep of a later open or look repairs what it
// leaves, and a stop must end the process promptly.
constexpr std::chrono::milliseconds kCloseLockPatience(500);

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The library's failures carry errno when the system gave one; its own (a size
// mismatch, a corrupted segment) become EPROTO with the library's text.
[[noreturn]] void failFromLibrary(const bip::interprocess_exception& error, const std::string& object) {
  const int native = error.get_native_error();
  if (native != 0) fail(native, "shared object " + object);
  if (error.get_error_code() == bip::not_recoverable)
    fail(ENOTRECOVERABLE, "shared object " + object + ": a process died holding its lock, which no end can take again");
  fail(EPROTO, "shared object " + object + ": " + error.what());
}

// Polls `tryOnce` until it succeeds (true), `patience` passes or *stop rises (false).
template <class TryOnce>
bool tryWithin(std::chrono::milliseconds patience, const std::atomic<bool>* stop, TryOnce tryOnce) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  nkBackoff backoff;
  while (!tryOnce()) {
    if (stop && stop->load(std::memory_order_relaxed)) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    backoff.pause();
  }
  return true;
}

void drain(bip::message_queue& queue) {
  std::array<std::uint8_t, kQueueMessageSize> buffer;
  bip::message_queue::size_type received = 0;
  unsigned int priority = 0;
  while (queue.try_receive(buffer.data(), buffer.size(), received, priority)) {
  }
}

}  // namespace

// What one try of an open made, so that a failure removes that and nothing else.
struct nkMessagePipe::Attempt {
  bool createdBlock = false;
  bool createdFirstQueue = false;
  bool createdSecondQueue = false;
};

nkMessagePipe::nkMessagePipe(const std::string& name, nkPipeRole role)
    : pipeName(name), objectNames(nkPipeObjectsOf(name)), role(role), identity(nkNewEndIdentity()) {}

nkMessagePipe::~nkMessagePipe() { close(); }

bool nkMessagePipe::open() {
  if (opened) return false;
  try {
    attach();
  } catch (const std::system_error& error) {
    std::cerr << "shared memory error: " << error.what() << std::endl;
    return false;
  }
  return true;
}

void nkMessagePipe::attach() {
  if (opened) fail(EISCONN, "pipe " + pipeName + " is open already");
  for (int attempt = 1;; ++attempt) {
    Attempt made;
    try {
      if (tryAttach(made)) break;
    } catch (...) {
      const nkPipeObjectNames& objects = objectNames;
      if (made.createdBlock) ::shm_unlink(("/" + objects.controlBlock).c_str());
      if (made.createdFirstQueue) ::shm_unlink(("/" + objects.firstQueue).c_str());
      if (made.createdSecondQueue) ::shm_unlink(("/" + objects.secondQueue).c_str());
      close();
      throw;
    }
    close();
    if (attempt == kMaxAttachAttempts) fail(EAGAIN, "pipe " + pipeName + ": its objects keep changing");
  }
  opened = true;
}

// One try: false when the objects changed under it and the open must start again.
bool nkMessagePipe::tryAttach(Attempt& made) {
  const nkPipeObjectNames& objects = objectNames;
  const bool host = role == nkPipeRole::Host;
  const bool peer = role == nkPipeRole::Peer;
  const bool exists = nkCheckPipeObject(objects.controlBlock, nkPipeObjectKind::ControlBlock, host);
  if (!exists && peer) fail(ENOENT, "no pipe " + pipeName);
  try {
    if (exists) {
      awaitMade(objects.controlBlock);
      controlBlock = std::make_unique<bip::managed_shared_memory>(bip::open_only, objects.controlBlock.c_str());
    } else {
      controlBlock = std::make_unique<bip::managed_shared_memory>(bip::create_only, objects.controlBlock.c_str(),
                                                                   kControlBlockSize, nullptr, ownerOnly());
      made.createdBlock = true;
    }
  } catch (const bip::interprocess_exception& error) {
    if (error.get_error_code() == bip::not_found_error || error.get_error_code() == bip::already_exists_error) {
      if (peer) fail(ENOENT, "pipe " + pipeName + " vanished while attaching");
      return false;
    }
    failFromLibrary(error, objects.controlBlock);
  }
  try {
    liveness = nkLivenessFile::open(objects.controlBlock);
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::no_such_file_or_directory) throw;
    if (peer) fail(ENOENT, "pipe " + pipeName + " vanished while attaching");
    return false;
  }
  nkCheckPipeDescriptor(liveness.descriptor(), objects.controlBlock, nkPipeObjectKind::ControlBlock, host);
  nkLivenessFile::Slot gate = liveness.slot(nkLivenessSlot::Gate);
  if (!tryWithin(openPatience, stopFlag, [&] { return gate.try_lock(); }))
    failHeld("another process holds its gate (an end stopped in its open or close?)");
  std::unique_lock<nkLivenessFile::Slot> deciding(gate, std::adopt_lock);
  // A close may have removed the block, and a new open made another, while this open
  // waited for the gate.
  if (!nkStillAtName(nkIdentityOf(liveness.descriptor()), objects.controlBlock)) {
    if (peer) fail(ENOENT, "pipe " + pipeName + " vanished while attaching");
    return false;
  }

  try {
    id = controlBlock->find_or_construct<std::uint64_t>("id")(0);
    ref = controlBlock->find_or_construct<std::uint32_t>("ref")(0);
    mutex = controlBlock->find_or_construct<bip::interprocess_mutex>("mutex")();
    table = nkEndsTableIn(*controlBlock, true);
  } catch (const bip::interprocess_exception& error) {
    failFromLibrary(error, objects.controlBlock);
  }
  if (!id || !ref || !mutex || !table) fail(ENOSPC, "shared object " + objects.controlBlock + ": no room in the control block");

  bool locked = false;
  try {
    locked = tryWithin(openPatience, stopFlag, [&] { return mutex->try_lock(); });
  } catch (const bip::interprocess_exception& error) {
    // A holder of "mutex" died: no end can count on this block again, so it goes.
    if (!peer) ::shm_unlink(("/" + objects.controlBlock).c_str());
    failFromLibrary(error, objects.controlBlock);
  }
  if (!locked) failHeld("another end holds its \"mutex\" (an end stopped in its open or close?)");
  std::unique_lock<bip::interprocess_mutex> counting(*mutex, std::adopt_lock);
  nkSweepDeadEnds(*table, liveness, *id, *ref, -1);
  if (*ref == 0 && !made.createdBlock) {
    // No end counts itself in: whatever is here was left by ends that are gone.
    if (peer) fail(ENOENT, "no end has pipe " + pipeName + " open");
    nkRemovePipeObjects(pipeName);
    return false;
  }
  // A host of ours that left tells about that host only: a wire-only end may serve now.
  const bool hostLives = nkHostEndLives(*table, liveness);
  if (peer && table->host.load() != 0 && !hostLives &&
      nkWireOnlyEnds(*table, *ref) == 0)
    fail(ENOENT, "the host of pipe " + pipeName + " has left");
  bool earlierHost = false;
  if (host) {
    if (hostLives)
      fail(EADDRINUSE, "another host has pipe " + pipeName + " open");
    const std::uint64_t recorded = table->host.load();
    earlierHost = recorded != 0 && table->hostProcess.load() != ::getpid();
  }

  try {
    made.createdFirstQueue = attachQueue(objects.firstQueue, receiveQueue);
    made.createdSecondQueue = attachQueue(objects.secondQueue, sendQueue);
  } catch (const bip::interprocess_exception& error) {
    failFromLibrary(error, objects.firstQueue);
  }
  const bool takesSecondary = !made.createdFirstQueue && *id == 0;
  if (peer && !takesSecondary) fail(EBUSY, "another peer holds the secondary side of pipe " + pipeName);
  // Before this end counts itself in, so that a queue that fails here leaves no trace
  // of it. What the host queued before this peer came answers an earlier peer;
  // requests queued for a host that left are not this host's to run (our peers send
  // only once the host lock is held again, so none of theirs is lost here).
  if (peer || earlierHost) {
    Queue& toReceive = takesSecondary ? sendQueue : receiveQueue;
    const std::string& toReceiveName = takesSecondary ? objects.secondQueue : objects.firstQueue;
    try {
      drainWithin(toReceive, toReceiveName);
    } catch (const bip::interprocess_exception& error) {
      failFromLibrary(error, toReceiveName);
    }
  }

  takeEndSlot();
  nkLivenessFile::Slot side = liveness.slot(takesSecondary ? nkLivenessSlot::SecondarySide : nkLivenessSlot::PrimarySide);
  if (!tryWithin(openPatience, stopFlag, [&] { return side.try_lock_shared(); }))
    failHeld("another process holds the lock of its side");
  if (made.createdFirstQueue) *id = 0;
  if (takesSecondary) *id = identity;
  ++*ref;
  const std::uint64_t bit = std::uint64_t(1) << endSlot;
  table->used |= bit;
  if (takesSecondary) table->secondary |= bit;
  table->identity[endSlot] = identity;
  secondarySide = takesSecondary;
  if (secondarySide) std::swap(receiveQueue, sendQueue);

  if (host) {
    table->hostProcess.store(::getpid());
    table->host.store(identity);
    // What this end advertised before goes with it into a pipe it makes anew.
    table->features.store(ownFeatures);
    // A sign for a quick look only; a process that planted it must not stop the host.
    liveness.slot(nkLivenessSlot::Host).try_lock();
    watchedPeer = secondarySide ? 0 : *id;
  }
  if (peer && hostLives) attachedHostProcess = table->hostProcess.load();
  return true;
}

bool nkMessagePipe::attachQueue(const std::string& queueName, Queue& queue) {
  const bool host = role == nkPipeRole::Host;
  for (int attempt = 1; attempt <= kMaxAttachAttempts; ++attempt) {
    if (nkCheckPipeObject(queueName, nkPipeObjectKind::Queue, host)) {
      try {
        awaitMade(queueName);
        queue.take(std::make_unique<MessageQueue>(bip::open_only, queueName.c_str()), queueName);
        return false;
      } catch (const bip::interprocess_exception& error) {
        if (error.get_error_code() != bip::not_found_error) throw;
      }
    }
    if (role == nkPipeRole::Peer) fail(ENOENT, "pipe " + pipeName + " vanished while attaching");
    try {
      queue.take(std::make_unique<MessageQueue>(bip::create_only, queueName.c_str(), kQueueDepth, kQueueMessageSize,
                                                ownerOnly()),
                 queueName);
      return true;
    } catch (const bip::interprocess_exception& error) {
      if (error.get_error_code() == bip::already_exists_error) continue;
      // The failed create made the name and left it sized 0 or 1.
      ::shm_unlink(("/" + queueName).c_str());
      throw;
    }
  }
  fail(EAGAIN, "shared object " + queueName + " can be neither opened nor created");
}

// An open that gave up on a lock held past its patience, or at a stop.
void nkMessagePipe::failHeld(const std::string& what) const {
  fail(ETIMEDOUT, "pipe " + pipeName + ": " + what + " (waited up to " + std::to_string(openPatience.count()) + " ms)");
}

// Empties `queue` during an open, once no live process holds its lock, which one stopped
// inside a queue operation would hold for ever.
void nkMessagePipe::drainWithin(Queue& queue, const std::string& queueName) {
  if (!tryWithin(openPatience, stopFlag, [&] { return !queue.gauge.lockHeld(); }))
    failHeld("another process holds the lock of queue " + queueName);
  drain(*queue);
}

// A maker that lives finishes within moments; one that died or stopped half-way would
// hold the library's open for minutes.
void nkMessagePipe::awaitMade(const std::string& objectName) {
  if (!tryWithin(openPatience, stopFlag, [&] { return nkPipeObjectMade(objectName); }))
    fail(ETIMEDOUT, "shared object " + objectName +
                        " is unfinished: the process making it stopped or died half-way (remove it if none is making it)");
}

void nkMessagePipe::takeEndSlot() {
  for (int index = 0; index < kMaxOurEnds; ++index) {
    if (table->used & (std::uint64_t(1) << index)) continue;
    if (liveness.endSlot(index).try_lock()) {
      endSlot = index;
      return;
    }
  }
  fail(EUSERS, "pipe " + pipeName + ": no room for another end");
}

// Under the gate: takes this end out of "ref" and the table; true when no end is left.
bool nkMessagePipe::countOut() {
  try {
    if (!tryWithin(kCloseLockPatience, nullptr, [&] { return mutex->try_lock(); })) return false;
  } catch (const bip::interprocess_exception&) {
    // A holder of "mutex" died: nobody can count any more, only our ends tell.
    return !liveness.allEnds().heldByOthers();
  }
  std::lock_guard<bip::interprocess_mutex> counting(*mutex, std::adopt_lock);
  if (*id == identity) *id = 0;
  if (table->host.load() == identity) table->features.store(0);
  if (*ref > 0) --*ref;
  const std::uint64_t bit = std::uint64_t(1) << endSlot;
  table->used &= ~bit;
  table->secondary &= ~bit;
  table->identity[endSlot] = 0;
  nkSweepDeadEnds(*table, liveness, *id, *ref, -1);
  return *ref == 0;
}

void nkMessagePipe::close() noexcept {
  if (opened && !liveness.inherited()) {
    try {
      // An end that cannot count itself out in time is swept as dead later: its end
      // lock drops with the liveness file below.
      nkLivenessFile::Slot gate = liveness.slot(nkLivenessSlot::Gate);
      if (tryWithin(kCloseLockPatience, nullptr, [&] { return gate.try_lock(); })) {
        std::lock_guard<nkLivenessFile::Slot> deciding(gate, std::adopt_lock);
        if (countOut()) nkRemovePipeObjects(pipeName);
      }
    } catch (...) {
      // A destructor reports nothing and goes on releasing what it holds.
    }
  }
  opened = false;
  controlBlock.reset();
  sendQueue.reset();
  receiveQueue.reset();
  id = nullptr;
  ref = nullptr;
  mutex = nullptr;
  table = nullptr;
  liveness = nkLivenessFile();
  endSlot = -1;
  attachedHostProcess = 0;
  forgetPeer();
  secondarySide = false;
}

nkLiveness nkMessagePipe::otherSide() const {
  if (!opened || liveness.inherited()) return nkLiveness::Dead;
  if (role == nkPipeRole::Peer) {
    if (attachedHostProcess == 0) return nkLiveness::Unknown;
    if (!nkHostEndLives(*table, liveness)) return nkLiveness::Dead;
    // The host process that reopened its end is still the host attached to; another
    // process on the name is not.
    return table->hostProcess.load() == attachedHostProcess ? nkLiveness::Alive : nkLiveness::Dead;
  }
  const nkLivenessSlot otherSlot = secondarySide ? nkLivenessSlot::PrimarySide : nkLivenessSlot::SecondarySide;
  if (liveness.slot(otherSlot).heldByOthers()) {
    otherSideSeen = true;
    return nkLiveness::Alive;
  }
  // Free: any end of ours recorded on that side has died.
  try {
    // An end stopped while it holds "mutex" must not stop this one: no news this time.
    if (!mutex->try_lock()) return otherSideSeen ? nkLiveness::Dead : nkLiveness::Unknown;
    std::lock_guard<bip::interprocess_mutex> reading(*mutex, std::adopt_lock);
    const std::uint64_t ours = table->used & ~(std::uint64_t(1) << endSlot);
    if (secondarySide ? (ours & ~table->secondary) : (ours & table->secondary)) otherSideSeen = true;
  } catch (const bip::interprocess_exception&) {
    return nkLiveness::Dead;
  }
  return otherSideSeen ? nkLiveness::Dead : nkLiveness::Unknown;
}

bool nkMessagePipe::otherSideMayReturn() const {
  if (role != nkPipeRole::Peer || attachedHostProcess == 0) return false;
  return ::kill(attachedHostProcess, 0) == 0 || errno == EPERM;
}

// A host's look at its peer: dead ends of ours forgotten, and a secondary "id" that
// changed means the peer it served is gone. True when it is.
bool nkMessagePipe::watchPeer() {
  if (role != nkPipeRole::Host || !opened || liveness.inherited()) return false;
  // Counted before "id" is read: a new peer writes its "id" before it sends.
  const std::uint64_t waiting = queued(receiveQueue);
  bool counting = false;
  try {
    counting = mutex->try_lock();
  } catch (const bip::interprocess_exception&) {
    // A holder of "mutex" died: no end can count on this control block again. The
    // host makes its pipe anew, which removes the objects unless an end of ours
    // still uses them.
    close();
    attach();
    return true;
  }
  // An end that stops while it holds "mutex" must not stop the host: the dead ends
  // are swept at a later look.
  if (counting) {
    std::lock_guard<bip::interprocess_mutex> holding(*mutex, std::adopt_lock);
    nkSweepDeadEnds(*table, liveness, *id, *ref, endSlot);
    // Both queues are drained there; a lock that a live process holds puts that off.
    if (secondarySide && *ref == 1 && !receiveQueue.gauge.lockHeld() && !sendQueue.gauge.lockHeld()) {
      takePrimarySide();
      return false;
    }
  }
  if (secondarySide) return false;
  const std::uint64_t peer = currentPeer();
  const bool changed = peer != watchedPeer;
  // The drain below would wait for ever on a queue whose lock a live process holds (one
  // stopped inside a queue operation): the change is taken at a later look, and until
  // then nothing is received.
  peerChangeWaits = changed && sendQueue.gauge.lockHeld();
  if (peerChangeWaits) return false;
  // What was there at the last look is the old peer's; the rest is taken for the
  // peer seen now.
  if (changed) staleChunks = attributedChunks;
  attributedChunks = waiting;
  if (!changed) return false;
  // Its requests stay: a script sent just before a peer left is still its to run.
  drain(*sendQueue);
  watchedPeer = peer;
  otherSideSeen = false;
  return true;
}

// Under "mutex", with no other end counted in: a host that joined a primary end that
// has since left becomes the primary side, so that the next peer takes the secondary
// one by the wire's rules. What either queue holds was for the end that left.
void nkMessagePipe::takePrimarySide() {
  drain(*receiveQueue);
  drain(*sendQueue);
  std::swap(receiveQueue, sendQueue);
  table->secondary &= ~(std::uint64_t(1) << endSlot);
  if (*id == identity) *id = 0;
  liveness.slot(nkLivenessSlot::SecondarySide).unlock_shared();
  // Evidence for the other side's waits only; a planted lock must not stop the host.
  liveness.slot(nkLivenessSlot::PrimarySide).try_lock_shared();
  secondarySide = false;
  forgetPeer();
}

// Whether the peer that a reply is for has gone: a change seen now, or one seen
// before that still waits to be taken.
bool nkMessagePipe::peerLeft() { return watchPeer() || peerChangeWaits; }

// What a host knew of the peer it served and of the chunks it queued.
void nkMessagePipe::forgetPeer() {
  watchedPeer = 0;
  askingPeer = 0;
  attributedChunks = 0;
  staleChunks = 0;
  messageSender = kSenderUnknown;
  otherSideSeen = false;
  peerChangeWaits = false;
}

// "id" as another end may be writing it, read without "mutex".
std::uint64_t nkMessagePipe::currentPeer() const { return __atomic_load_n(id, __ATOMIC_SEQ_CST); }

void nkMessagePipe::noteReceivedChunk(bool firstOfMessage) {
  const bool fromPeerThatLeft = staleChunks > 0;
  if (fromPeerThatLeft) --staleChunks;
  const bool fromWatchedPeer = attributedChunks > 0;
  if (fromWatchedPeer) --attributedChunks;
  if (firstOfMessage) messageSender = fromPeerThatLeft ? 0 : fromWatchedPeer ? watchedPeer : kSenderUnknown;
}

void nkMessagePipe::advertise(std::uint64_t features) {
  ownFeatures = features;
  if (opened) table->features.store(features);
}

std::uint64_t nkMessagePipe::advertisedFeatures() const { return opened ? table->features.load() : 0; }

// Polls `tryOnce` until it succeeds (true), or the chunk's deadline passes, the other
// side is known dead or gone, makes no progress for the stall limit, or the stop flag
// is raised (false, the reason in lastWaitEnd); a host's reply (`replying`) ends as soon
// as "id" changes. The first try costs no clock and no system call, and the checks
// run only once the back-off has settled. While spinning it tries only when `likely`
// (a look at the queue's gauge) says a try may succeed, and it goes back to the
// bottom of the ladder whenever the gauge shows the other side moving chunks: a side
// that keeps pace never sleeps, and its looks leave the queue's lock to the side
// that is working.
template <class Likely, class TryOnce>
bool nkMessagePipe::waitFor(std::uint32_t timeout, const nkBackoffLadder& pace, const nkQueueGauge& gauge,
                            Likely likely, TryOnce tryOnce, bool replying) {
  if (likely() && tryOnce()) return finish(nkWaitEnd::Completed);
  using Clock = std::chrono::steady_clock;
  bool clockStarted = false;
  Clock::time_point deadline{};
  Clock::time_point nextCheck{};
  Clock::time_point lastProgress{};
  // Counted at the first check, not here: most waits end before then.
  bool counted = false;
  std::uint64_t sendCount = 0;
  std::uint64_t receiveCount = 0;
  std::uint64_t gaugeSeen = gauge.count();
  std::uint32_t spinsUnchecked = 0;
  nkBackoff backoff(pace);
  for (;;) {
    backoff.pause();
    const std::uint64_t gaugeNow = gauge.count();
    if (gaugeNow != gaugeSeen) {
      gaugeSeen = gaugeNow;
      backoff.reset();
    }
    // A new "id" ends a reply's wait at once, before a next peer can read what was
    // queued for the one that left.
    if (replying && currentPeer() != watchedPeer && peerLeft()) return finish(nkWaitEnd::OtherSideGone);
    // Past the spinning every pause is a yield or a sleep, beside which a try costs
    // little; so a count that reads wrong costs speed, never a message. A held lock
    // is never tried: a holder that is stopped would keep the try, and with it every
    // check below, waiting in the kernel.
    const bool worthATry = backoff.settled() ? !gauge.lockHeld() : likely();
    if (worthATry && tryOnce()) return finish(nkWaitEnd::Completed);
    // A gauge that keeps moving keeps the wait spinning; the checks still come.
    if (!backoff.settled() && ++spinsUnchecked < kSpinsPerCheck) continue;
    spinsUnchecked = 0;
    if (stopFlag && stopFlag->load(std::memory_order_relaxed)) return finish(nkWaitEnd::Stopped);
    const Clock::time_point now = Clock::now();
    if (!clockStarted) {
      clockStarted = true;
      deadline = now + std::chrono::milliseconds(timeout);
      nextCheck = now + kLivenessInterval;
      lastProgress = now;
    }
    if (timeout != 0 && now >= deadline) return finish(nkWaitEnd::Deadline);
    if (now < nextCheck) continue;
    nextCheck = now + kLivenessInterval;
    // Asked before the look at the peer: a peer that dies between the two is then
    // still forgotten by this look, its queued replies drained, before the wait ends.
    const bool otherSideDead = otherSide() == nkLiveness::Dead;
    if (watchPeer() || otherSideDead) return finish(nkWaitEnd::OtherSideGone);
    const std::uint64_t sent = queued(sendQueue);
    const std::uint64_t received = queued(receiveQueue);
    if (!counted || sent != sendCount || received != receiveCount) {
      counted = true;
      sendCount = sent;
      receiveCount = received;
      lastProgress = now;
    } else if (stallLimit.count() != 0 && now - lastProgress >= stallLimit) {
      return finish(nkWaitEnd::Stalled);
    }
  }
}

bool nkMessagePipe::send(nkPipeMessage& message, std::uint32_t timeout) {
  // Refuse what the chunk format cannot carry before anything is queued.
  if (!opened || liveness.inherited() || !message.encodable()) return finish(nkWaitEnd::Dropped);
  // A host's reply to a peer that has left would be read by the next one.
  const bool replying = role == nkPipeRole::Host && !secondarySide;
  if (replying && (peerLeft() || watchedPeer != askingPeer || askingPeer == 0))
    return finish(nkWaitEnd::OtherSideGone);
  std::array<std::uint8_t, kQueueMessageSize> buffer{};
  for (std::uint64_t chunk = 1;; ++chunk) {
    const nkBackoffLadder& pace = chunk == 1 ? kPipeWaitLadder : kPipeStreamLadder;
    const bool complete = message.writeChunk(buffer.data());
    if (!waitFor(timeout, pace, sendQueue.gauge, [&] { return sendQueue.gauge.roomLikely(); },
                 [&] { return sendQueue->try_send(buffer.data(), buffer.size(), 0); }, replying))
      return false;
    if (complete) return finish(nkWaitEnd::Completed);
    // A peer that leaves while its reply flows must not leave the rest to the next.
    if (replying && (currentPeer() != watchedPeer || chunk % kChunksPerPeerLook == 0) && peerLeft())
      return finish(nkWaitEnd::OtherSideGone);
  }
}

bool nkMessagePipe::sendData(const std::string& key, const void* data, std::uint64_t size,
                             std::uint32_t timeout) {
  nkPipeMessage message = nkPipeMessage::fromBytes(key, data, size);
  return send(message, timeout);
}

bool nkMessagePipe::receive(nkPipeMessage& message, std::uint32_t timeout) {
  if (!opened || liveness.inherited()) return finish(nkWaitEnd::Dropped);
  std::array<std::uint8_t, kQueueMessageSize> buffer{};
  MessageQueue::size_type received = 0;
  unsigned int priority = 0;
  for (;;) {
    const nkBackoffLadder& pace = message.cursor ? kPipeStreamLadder : kPipeWaitLadder;
    if (!waitFor(timeout, pace, receiveQueue.gauge, [&] { return receiveQueue.gauge.messageLikely(); },
                 [&] { return receiveQueue->try_receive(buffer.data(), buffer.size(), received, priority); }))
      return false;
    noteReceivedChunk(message.cursor == nullptr);
    if (message.readChunk(buffer.data())) {
      watchPeer();
      askingPeer = messageSender == kSenderUnknown || messageSender == watchedPeer ? watchedPeer : 0;
      messageSender = kSenderUnknown;
      return finish(nkWaitEnd::Completed);
    }
    // Only the rest of a message that has begun is worth waiting for.
    if (!message.cursor && queued(receiveQueue) == 0) return finish(nkWaitEnd::Dropped);
  }
}

// A queue's count: read lock-free through its gauge, from the queue itself only when
// the gauge is blind.
std::uint64_t nkMessagePipe::queued(const Queue& queue) {
  return queue.gauge.blind() ? queue->get_num_msg() : queue.gauge.count();
}

std::uint64_t nkMessagePipe::pendingMessages() {
  if (!opened || liveness.inherited()) return 0;
  // The gauge reads the count without the queue's lock; chunks are always attributed
  // by a look that counts them first, under the lock.
  const bool lookDue = idleLookDue();
  if (receiveQueue.gauge.count() == 0 && !lookDue) return 0;
  if (lookDue) {
    // A queue whose lock's holder died can never be used again, and an idle host would
    // not use its reply queue to find out: the host is told, as by the library.
    if (receiveQueue.gauge.lockLost() || sendQueue.gauge.lockLost()) throw bip::lock_exception(bip::not_recoverable);
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextObjectsLook) {
      nextObjectsLook = now + kObjectsLookInterval;
      checkObjectsAtNames();
    }
  }
  // Taking a lock that a live process holds could wait for ever; the next poll looks again.
  if (receiveQueue.gauge.lockHeld()) return 0;
  watchPeer();
  return peerChangeWaits ? 0 : receiveQueue->get_num_msg();
}

// An end that removes an object of the pipe and makes it again at its name (an open
// that clears what it finds) leaves the host serving objects nobody else uses; the
// host is told as of a lost lock, by the library's own kind of failure of the pipe's
// objects, so that it opens its pipe anew.
void nkMessagePipe::checkObjectsAtNames() const {
  const auto check = [&](const nkObjectIdentity& identity, const std::string& objectName) {
    if (identity.inode != 0 && !nkStillAtName(identity, objectName))
      throw bip::interprocess_exception(("pipe " + pipeName + ": shared object " + objectName +
                                         " is no longer the one this end uses (removed, or made anew by another process)")
                                            .c_str());
  };
  check(nkIdentityOf(liveness.descriptor()), objectNames.controlBlock);
  check(receiveQueue.gauge.identity(), receiveQueue.name);
  check(sendQueue.gauge.identity(), sendQueue.name);
}

// A new "id" is seen at once (one load); the sweep of dead ends, which takes "mutex"
// and asks the kernel about locks, runs at most once per interval.
bool nkMessagePipe::idleLookDue() {
  if (role != nkPipeRole::Host) return false;
  if (!secondarySide && currentPeer() != watchedPeer) return true;
  if (++idlePolls % kIdlePollsPerClockReading != 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextIdleLook) return false;
  nextIdleLook = now + kIdleLookInterval;
  return true;
}
