#include "nkQueueGauge.h"

#include <boost/interprocess/detail/managed_open_or_create_impl.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <fcntl.h>
#if defined(__linux__)
#include <linux/futex.h>
#endif
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

#include "nkPipeMessage.h"
#include "nkPipeObjects.h"

namespace bip = boost::interprocess;

namespace {

using QueueHeader = bip::ipcdetail::mq_hdr_t<bip::offset_ptr<void>>;
// Where the library puts a queue's header in its file: after the open-or-create
// stamp of the segment that message_queue maps.
constexpr std::size_t kHeaderOffset =
    bip::ipcdetail::managed_open_or_create_impl<bip::shared_memory_object, 0, true, false>::ManagedOpenOrCreateUserOffset;
constexpr std::size_t kMappedBytes = kHeaderOffset + sizeof(QueueHeader);

const QueueHeader& asHeader(const unsigned char* at) { return *reinterpret_cast<const QueueHeader*>(at); }

}  // namespace

nkQueueGauge::nkQueueGauge(const std::string& queueName) {
  const int fd = ::shm_open(("/" + queueName).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return;
  struct stat status;
  const bool pipeQueue = [&] {
    try {
      nkCheckPipeDescriptor(fd, queueName, nkPipeObjectKind::Queue);
    } catch (...) {
      return false;
    }
    return ::fstat(fd, &status) == 0 && static_cast<std::size_t>(status.st_size) >= kMappedBytes;
  }();
  void* view = pipeQueue ? ::mmap(nullptr, kMappedBytes, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (view == MAP_FAILED) return;
  mapping = view;
  header = static_cast<const unsigned char*>(view) + kHeaderOffset;
  mapped = {status.st_dev, status.st_ino};
  // The limits are written once, before the queue's name is usable.
  if (asHeader(header).m_max_num_msg != kQueueDepth || asHeader(header).m_max_msg_size != kQueueMessageSize) unmap();
}

nkQueueGauge::~nkQueueGauge() { unmap(); }

nkQueueGauge::nkQueueGauge(nkQueueGauge&& other) noexcept
    : mapping(std::exchange(other.mapping, nullptr)),
      header(std::exchange(other.header, nullptr)),
      mapped(std::exchange(other.mapped, {})) {}

nkQueueGauge& nkQueueGauge::operator=(nkQueueGauge&& other) noexcept {
  if (this != &other) {
    unmap();
    mapping = std::exchange(other.mapping, nullptr);
    header = std::exchange(other.header, nullptr);
    mapped = std::exchange(other.mapped, {});
  }
  return *this;
}

void nkQueueGauge::unmap() noexcept {
  if (mapping) ::munmap(mapping, kMappedBytes);
  mapping = nullptr;
  header = nullptr;
  mapped = {};
}

std::uint64_t nkQueueGauge::count() const {
  if (blind()) return kUnknown;
  // Acquire: what the other side wrote before it queued (its "id") is seen with the count.
  return __atomic_load_n(&asHeader(header).m_cur_num_msg, __ATOMIC_ACQUIRE);
}

#if defined(__GLIBC__) && defined(__linux__)
namespace {

// glibc keeps the holder's thread id in a mutex's first word, beside the flags that the
// kernel sets for waiters and for a holder that died; a robust mutex taken after its
// holder died is marked by one of these owners until made consistent ("inconsistent"),
// and for good when let go without that ("not recoverable"), as the library does.
constexpr int kInconsistentOwner = 0x7fffffff;
constexpr int kNotRecoverableOwner = kInconsistentOwner - 1;
static_assert(sizeof(bip::interprocess_mutex) == sizeof(pthread_mutex_t), "the lock is a pthread mutex");

const pthread_mutex_t& lockOf(const unsigned char* header) {
  return reinterpret_cast<const pthread_mutex_t&>(asHeader(header).m_mutex);
}

}  // namespace
#endif

bool nkQueueGauge::lockHeld() const {
#if defined(__GLIBC__) && defined(__linux__)
  return !blind() && (__atomic_load_n(&lockOf(header).__data.__lock, __ATOMIC_RELAXED) & FUTEX_TID_MASK) != 0;
#else
  return false;
#endif
}

bool nkQueueGauge::lockLost() const {
#if defined(__GLIBC__) && defined(__linux__)
  if (blind()) return false;
  const pthread_mutex_t& lock = lockOf(header);
  const int owner = __atomic_load_n(&lock.__data.__owner, __ATOMIC_RELAXED);
  return (__atomic_load_n(&lock.__data.__lock, __ATOMIC_RELAXED) & FUTEX_OWNER_DIED) != 0 ||
         owner == kInconsistentOwner || owner == kNotRecoverableOwner;
#else
  return false;
#endif
}

bool nkQueueGauge::roomLikely() const { return blind() || (count() < kQueueDepth && !lockHeld()); }

bool nkQueueGauge::messageLikely() const { return blind() || (count() > 0 && !lockHeld()); }
