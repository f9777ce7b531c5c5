#include "nkMessagePipe.h"

#include <array>
#include <atomic>
#include <iostream>
#include <utility>

#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nkBackoff.h"
#include "nkPipeExtensions.h"

namespace bip = boost::interprocess;

namespace {

// Scripts and frames cross the pipe: no other local user may read or drive it.
bip::permissions ownerOnly() {
  bip::permissions permissions;
  permissions.set_permissions(0600);
  return permissions;
}

// Another user may make a name's objects first, open to all: joining them would hand
// that user whatever this end sends, and let it feed the library a crafted header.
// Only this user's private objects are joined: a name is checked before the library
// maps it (`mustExist` false: one that cannot be opened is left for the library to
// report) and again after.
void requireOwnObject(const std::string& objectName, bool mustExist) {
  const int fd = ::shm_open(("/" + objectName).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0 && !mustExist) return;
  if (fd < 0) throw bip::interprocess_exception(("shared object " + objectName + ": " + std::strerror(errno)).c_str());
  struct stat status;
  const bool known = ::fstat(fd, &status) == 0;
  ::close(fd);
  if (!known || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
    throw bip::interprocess_exception(("shared object " + objectName + " belongs to another user").c_str());
}

std::uint64_t nextIdentity() {
  static std::atomic<std::uint32_t> count{0};
  return (static_cast<std::uint64_t>(::getpid()) << 32) | ++count;
}

// Where our host's end advertises its features; only our ends look for this name.
struct nkPipeAdvertisement {
  std::uint32_t version = 1;
  std::atomic<std::uint64_t> features{0};
};
const std::string kAdvertisementName = std::string(kExtensionPrefix) + "features";

// A queue that keeps failing for a lasting reason must not hold "mutex" for ever.
constexpr int kMaxAttachAttempts = 100;
// How often a wait looks whether the other side still lives and moves.
constexpr std::chrono::milliseconds kLivenessInterval(5);

}  // namespace

nkMessagePipe::nkMessagePipe(const std::string& name) : pipeName(name), identity(nextIdentity()) {}

nkMessagePipe::~nkMessagePipe() { close(); }

bool nkMessagePipe::open() {
  if (opened) return false;
  try {
    removeStaleFiles(pipeName);
    requireOwnObject(pipeName, false);
    auto attachment = std::make_unique<bip::managed_shared_memory>(
        bip::open_or_create, pipeName.c_str(), kControlBlockSize, nullptr, ownerOnly());
    controlBlock = std::move(attachment);
    requireOwnObject(pipeName, true);
    id = controlBlock->find_or_construct<std::uint64_t>("id")(0);
    ref = controlBlock->find_or_construct<std::uint32_t>("ref")(0);
    mutex = controlBlock->find_or_construct<bip::interprocess_mutex>("mutex")();
    if (!id || !ref || !mutex) {
      bip::shared_memory_object::remove(pipeName.c_str());
      liveness.reset();
      return false;
    }
    {
      bip::scoped_lock<bip::interprocess_mutex> guard(*mutex);
      const bool createdFirstQueue = attachQueue(pipeName + "_1", receiveQueue);
      attachQueue(pipeName + "_2", sendQueue);
      if (createdFirstQueue) {
        *id = 0;
      } else if (*id == 0 || !liveness->heldByOthers(nkPipeLockFile::SecondarySide)) {
        // An "id" whose writer died names no live end: the secondary side is free.
        *id = identity;
      }
      ++*ref;
      secondarySide = *id == identity;
      if (secondarySide) std::swap(receiveQueue, sendQueue);
      liveness->lockShared(secondarySide ? nkPipeLockFile::SecondarySide : nkPipeLockFile::PrimarySide);
    }
    liveness->unlock(nkPipeLockFile::Gate);
  } catch (const bip::interprocess_exception& error) {
    bip::shared_memory_object::remove(pipeName.c_str());
    liveness.reset();
    std::cerr << "shared memory error: " << error.what() << std::endl;
    return false;
  } catch (...) {
    liveness.reset();  // an allocation failure must not leave the gate held
    throw;
  }
  opened = true;
  return true;
}

// Leftovers are told from live objects by the lock file: when no open end holds its
// AnyEnd slot, every earlier end died without closing and the objects are removed.
// Holding the gate keeps this from touching objects that another open is creating.
void nkMessagePipe::removeStaleFiles(const std::string& name) {
  if (!liveness) liveness = std::make_unique<nkPipeLockFile>(name);
  liveness->lockExclusive(nkPipeLockFile::Gate);
  if (liveness->tryLockExclusive(nkPipeLockFile::AnyEnd)) removeSharedObjects(name);
  liveness->lockShared(nkPipeLockFile::AnyEnd);
}

bool nkMessagePipe::attachQueue(const std::string& queueName, std::unique_ptr<MessageQueue>& queue) {
  for (int attempt = 1;; ++attempt) {
    requireOwnObject(queueName, false);
    bool created = false;
    try {
      queue = std::make_unique<MessageQueue>(bip::open_only, queueName.c_str());
    } catch (const bip::interprocess_exception&) {
      try {
        queue = std::make_unique<MessageQueue>(bip::create_only, queueName.c_str(), kQueueDepth,
                                               kQueueMessageSize, ownerOnly());
        created = true;
      } catch (const bip::interprocess_exception&) {
        if (attempt == kMaxAttachAttempts) throw;
        continue;
      }
    }
    requireOwnObject(queueName, true);
    return created;
  }
}

void nkMessagePipe::removeSharedObjects(const std::string& name) {
  bip::shared_memory_object::remove(name.c_str());
  bip::shared_memory_object::remove((name + "_1").c_str());
  bip::shared_memory_object::remove((name + "_2").c_str());
}

void nkMessagePipe::close() noexcept {
  if (opened) {
    try {
      liveness->lockExclusive(nkPipeLockFile::Gate);
      try {
        bip::scoped_lock<bip::interprocess_mutex> guard(*mutex);
        if (*id == identity) *id = 0;
        --*ref;
      } catch (const bip::interprocess_exception&) {
        // A holder of "mutex" died: the count cannot be kept, the lock file still can.
      }
      liveness->unlock(secondarySide ? nkPipeLockFile::SecondarySide : nkPipeLockFile::PrimarySide);
      // The last end by the lock file's account, which also counts ends that died.
      if (liveness->tryLockExclusive(nkPipeLockFile::AnyEnd)) removeSharedObjects(pipeName);
    } catch (...) {
      // A destructor reports nothing and goes on releasing what it holds.
    }
  }
  controlBlock.reset();
  sendQueue.reset();
  receiveQueue.reset();
  liveness.reset();
}

bool nkMessagePipe::otherSideAlive() const {
  if (!opened) return false;
  return liveness->heldByOthers(secondarySide ? nkPipeLockFile::PrimarySide : nkPipeLockFile::SecondarySide);
}

nkLiveness nkMessagePipe::otherSide() const {
  return otherSideAlive() ? nkLiveness::Alive : nkLiveness::Dead;
}

void nkMessagePipe::advertise(std::uint64_t features) {
  if (!opened) return;
  bip::scoped_lock<bip::interprocess_mutex> guard(*mutex);
  nkPipeAdvertisement* advertisement = controlBlock->find_or_construct<nkPipeAdvertisement>(kAdvertisementName.c_str())();
  advertisement->features.store(features);
}

std::uint64_t nkMessagePipe::advertisedFeatures() const {
  if (!opened) return 0;
  const auto found = controlBlock->find<nkPipeAdvertisement>(kAdvertisementName.c_str());
  return found.first ? found.first->features.load() : 0;
}

// Polls `tryOnce` until it succeeds (true), or the chunk's deadline passes, the other
// side is known dead, makes no progress for the stall limit, or the stop flag is
// raised (false, the reason in lastWaitEnd). The first try costs no clock and no
// system call, and the checks run only once the back-off has settled.
template <class TryOnce>
bool nkMessagePipe::waitFor(std::uint32_t timeout, TryOnce tryOnce) {
  if (tryOnce()) return finish(nkWaitEnd::Completed);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(timeout);
  Clock::time_point nextCheck = start + kLivenessInterval;
  Clock::time_point lastProgress = start;
  std::uint64_t sendCount = sendQueue->get_num_msg();
  std::uint64_t receiveCount = receiveQueue->get_num_msg();
  nkBackoff backoff;
  for (;;) {
    backoff.pause();
    if (tryOnce()) return finish(nkWaitEnd::Completed);
    if (!backoff.settled()) continue;
    if (stopFlag && stopFlag->load(std::memory_order_relaxed)) return finish(nkWaitEnd::Stopped);
    const Clock::time_point now = Clock::now();
    if (timeout != 0 && now >= deadline) return finish(nkWaitEnd::Deadline);
    if (now < nextCheck) continue;
    nextCheck = now + kLivenessInterval;
    if (otherSide() == nkLiveness::Dead) return finish(nkWaitEnd::OtherSideGone);
    const std::uint64_t sent = sendQueue->get_num_msg();
    const std::uint64_t received = receiveQueue->get_num_msg();
    if (sent != sendCount || received != receiveCount) {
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
  if (!opened || !message.encodable()) return finish(nkWaitEnd::Dropped);
  std::array<std::uint8_t, kQueueMessageSize> buffer{};
  for (;;) {
    const bool complete = message.writeChunk(buffer.data());
    if (!waitFor(timeout, [&] { return sendQueue->try_send(buffer.data(), buffer.size(), 0); })) return false;
    if (complete) return finish(nkWaitEnd::Completed);
  }
}

bool nkMessagePipe::sendData(const std::string& key, const void* data, std::uint64_t size,
                             std::uint32_t timeout) {
  nkPipeMessage message = nkPipeMessage::fromBytes(key, data, size);
  return send(message, timeout);
}

bool nkMessagePipe::receive(nkPipeMessage& message, std::uint32_t timeout) {
  if (!opened) return finish(nkWaitEnd::Dropped);
  std::array<std::uint8_t, kQueueMessageSize> buffer{};
  MessageQueue::size_type received = 0;
  unsigned int priority = 0;
  for (;;) {
    if (!waitFor(timeout, [&] { return receiveQueue->try_receive(buffer.data(), buffer.size(), received, priority); }))
      return false;
    if (message.readChunk(buffer.data())) return finish(nkWaitEnd::Completed);
    // Only the rest of a message that has begun is worth waiting for.
    if (!message.cursor && receiveQueue->get_num_msg() == 0) return finish(nkWaitEnd::Dropped);
  }
}

std::uint64_t nkMessagePipe::pendingMessages() {
  if (!opened) return 0;
  return receiveQueue->get_num_msg();
}
