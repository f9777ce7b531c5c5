#include "nkLibraryLayouts.h"

#include <boost/interprocess/detail/managed_open_or_create_impl.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/version.hpp>

#include <climits>
#include <type_traits>
#if defined(__linux__)
#include <linux/futex.h>
#endif

namespace bip = boost::interprocess;

static_assert(BOOST_VERSION == 108100,
              "the layouts read here are those of Boost 1.81: verify them again (nkLibraryLayouts-test) before "
              "building with another release, whose ends may lay the same objects out otherwise");

namespace {

using QueueHeader = bip::ipcdetail::mq_hdr_t<bip::offset_ptr<void>>;
// A queue's file is a managed open-or-create segment: the mark, then the header at
// the segment's user offset.
using QueueSegment = bip::ipcdetail::managed_open_or_create_impl<bip::shared_memory_object, 0, true, false>;
constexpr std::size_t kHeaderOffset = QueueSegment::ManagedOpenOrCreateUserOffset;

// The mark takes the values of the library's private enumeration: 0 before its maker
// begins, 1 while it builds, 2 once finished, 3 after a failed build.
constexpr nkMadeMark kFinishedMark = 2;
static_assert(sizeof(boost::uint32_t) == sizeof(nkMadeMark) && kMadeMarkOffset + sizeof(nkMadeMark) <= kHeaderOffset,
              "the mark is the word before the segment's data");

static_assert(std::is_standard_layout<QueueHeader>::value, "the header's offsets are defined");
#if defined(__x86_64__) && defined(__linux__)
constexpr bool kHeaderKnown = true;
static_assert(kHeaderOffset == 16 && sizeof(QueueHeader) == 192, "the header's place and size");
static_assert(offsetof(QueueHeader, m_max_num_msg) == 8 && offsetof(QueueHeader, m_max_msg_size) == 16 &&
                  offsetof(QueueHeader, m_cur_num_msg) == 24 && offsetof(QueueHeader, m_mutex) == 32,
              "the header's fields that the view reads");
static_assert(sizeof(QueueHeader::m_max_num_msg) == 8 && sizeof(QueueHeader::m_max_msg_size) == 8 &&
                  sizeof(QueueHeader::m_cur_num_msg) == 8 && __atomic_always_lock_free(8, nullptr),
              "the count is one word, loaded whole without the queue's lock");
#else
constexpr bool kHeaderKnown = false;
#endif

const QueueHeader& headerIn(const unsigned char* file) {
  return *reinterpret_cast<const QueueHeader*>(file + kHeaderOffset);
}

}  // namespace

// The words of glibc's mutex: the futex word, whose low bits are the holder's thread
// id and in which the kernel marks a holder that died, and the owner, which glibc sets
// to its own marks for a robust mutex taken after its holder died, until it is made
// consistent ("inconsistent") and for good once let go without that ("not
// recoverable"), as the shared-object library lets go.
#if defined(__GLIBC__) && defined(__linux__) && defined(BOOST_INTERPROCESS_MUTEX_USE_POSIX) && \
    defined(BOOST_INTERPROCESS_POSIX_ROBUST_MUTEXES)
#define NK_ROBUST_LOCK_WORDS 1
namespace {
constexpr int kInconsistentOwner = INT_MAX;
constexpr int kNotRecoverableOwner = INT_MAX - 1;
}  // namespace
static_assert(std::is_same<bip::interprocess_mutex::internal_mutex_type, bip::ipcdetail::posix_mutex>::value &&
                  std::is_standard_layout<bip::interprocess_mutex>::value &&
                  sizeof(bip::interprocess_mutex) == sizeof(pthread_mutex_t),
              "the library's lock is a pthread mutex and nothing beside it");
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0 && offsetof(pthread_mutex_t, __data.__owner) == 8 &&
                  sizeof(pthread_mutex_t::__data.__lock) == 4 && sizeof(pthread_mutex_t::__data.__owner) == 4,
              "glibc's futex word and owner");
#endif

bool nkRobustLockReadable() {
#if defined(NK_ROBUST_LOCK_WORDS)
  return true;
#else
  return false;
#endif
}

nkRobustLockState nkRobustLockStateOf(const pthread_mutex_t& mutex) {
#if defined(NK_ROBUST_LOCK_WORDS)
  const int word = __atomic_load_n(&mutex.__data.__lock, __ATOMIC_RELAXED);
  const int owner = __atomic_load_n(&mutex.__data.__owner, __ATOMIC_RELAXED);
  return {(word & FUTEX_TID_MASK) != 0,
          (word & FUTEX_OWNER_DIED) != 0 || owner == kInconsistentOwner || owner == kNotRecoverableOwner};
#else
  (void)mutex;
  return {};
#endif
}

bool nkTryLockUnlessLost(bip::interprocess_mutex& mutex) {
#if defined(NK_ROBUST_LOCK_WORDS)
  if (nkRobustLockStateOf(reinterpret_cast<const pthread_mutex_t&>(mutex)).lost)
    throw bip::lock_exception(bip::not_recoverable);
#endif
  return mutex.try_lock();
}

std::size_t nkQueueFileSize(std::size_t messageSize, std::size_t depth) {
  return QueueHeader::get_mem_size(messageSize, depth);
}

bool nkMadeMarkFinished(nkMadeMark mark) { return mark == kFinishedMark; }

bool nkQueueHeaderView::readable() { return kHeaderKnown; }

std::size_t nkQueueHeaderView::mappedBytes() { return kHeaderOffset + sizeof(QueueHeader); }

std::uint64_t nkQueueHeaderView::maxMessages() const { return headerIn(file).m_max_num_msg; }

std::uint64_t nkQueueHeaderView::maxMessageSize() const { return headerIn(file).m_max_msg_size; }

std::uint64_t nkQueueHeaderView::count() const {
  return __atomic_load_n(&headerIn(file).m_cur_num_msg, __ATOMIC_ACQUIRE);
}

nkRobustLockState nkQueueHeaderView::lock() const {
  return nkRobustLockStateOf(reinterpret_cast<const pthread_mutex_t&>(headerIn(file).m_mutex));
}

bip::interprocess_mutex& nkQueueLockIn(void* fileStart) {
  return reinterpret_cast<QueueHeader*>(static_cast<unsigned char*>(fileStart) + kHeaderOffset)->m_mutex;
}
