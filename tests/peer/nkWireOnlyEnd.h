#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// An end of a pipe that follows docs/wire.md and nothing else, as a peer or host in
// the field written from the wire format alone would: a control block N with "id",
// "ref" and "mutex", queues N_1 and N_2 of 256 messages of 4096 bytes, the chunk
// layout, the role rules, the library's default permissions. It uses nothing of this
// project, and so shows none of our ends' evidence. Its names, sizes and keys are spelled here on purpose: they are the
// contract it is written against, not knowledge borrowed from the transport.
class nkWireOnlyEnd {
 public:
  static constexpr std::size_t kChunk = 4096;
  static constexpr std::size_t kDepth = 256;
  using Queue = boost::interprocess::message_queue;

  // Where a test may hold an end in the making: once it has the control block and
  // its objects, before the lock; and under "mutex", just before it counts itself in.
  enum class Step { BlockMade, Counting };

  explicit nkWireOnlyEnd(std::string pipeName, const std::function<void(Step)>& at = {}) : name(std::move(pipeName)) {
    namespace bip = boost::interprocess;
    block = std::make_unique<bip::managed_shared_memory>(bip::open_or_create, name.c_str(), 4096);
    id = block->find_or_construct<std::uint64_t>("id")(0);
    ref = block->find_or_construct<std::uint32_t>("ref")(0);
    mutex = block->find_or_construct<bip::interprocess_mutex>("mutex")();
    if (at) at(Step::BlockMade);
    bip::scoped_lock<bip::interprocess_mutex> lock(*mutex);
    const bool createdFirst = attach(name + "_1", receiveQueue);
    attach(name + "_2", sendQueue);
    if (createdFirst) {
      *id = 0;
    } else if (*id == 0) {
      *id = identity;
    }
    if (at) at(Step::Counting);
    ++*ref;
    secondary = *id == identity;
    if (secondary) std::swap(receiveQueue, sendQueue);
  }

  ~nkWireOnlyEnd() { close(); }
  nkWireOnlyEnd(const nkWireOnlyEnd&) = delete;
  nkWireOnlyEnd& operator=(const nkWireOnlyEnd&) = delete;

  void close() {
    namespace bip = boost::interprocess;
    if (!block) return;
    std::uint32_t left;
    {
      bip::scoped_lock<bip::interprocess_mutex> lock(*mutex);
      if (*id == identity) *id = 0;
      left = --*ref;
    }
    block.reset();
    sendQueue.reset();
    receiveQueue.reset();
    if (left == 0) {
      for (const char* suffix : {"", "_1", "_2"}) bip::shared_memory_object::remove((name + suffix).c_str());
    }
  }

  bool isSecondary() const { return secondary; }
  std::uint64_t ownIdentity() const { return identity; }

  // The chunks of one message, in order.
  static std::vector<std::vector<std::uint8_t>> chunksOf(const std::string& key, const std::string& value) {
    std::vector<std::vector<std::uint8_t>> chunks;
    std::size_t sent = 0;
    bool first = true;
    do {
      std::vector<std::uint8_t> chunk(kChunk, 0);
      std::size_t at = 4;
      std::uint32_t flags = 2;
      if (first) {
        flags |= 1;
        put<std::uint64_t>(chunk, at, key.size());
        std::memcpy(&chunk[at], key.data(), key.size());
        at += key.size();
        put<std::uint64_t>(chunk, at, value.size());
      }
      const std::size_t room = kChunk - at - 4;
      const std::size_t length = std::min(room, value.size() - sent);
      put<std::uint32_t>(chunk, at, static_cast<std::uint32_t>(length));
      std::memcpy(&chunk[at], value.data() + sent, length);
      sent += length;
      if (sent == value.size()) flags |= 4;
      std::memcpy(&chunk[0], &flags, 4);
      chunks.push_back(std::move(chunk));
      first = false;
    } while (sent < value.size());
    return chunks;
  }

  void sendChunk(const std::vector<std::uint8_t>& chunk) { sendQueue->send(chunk.data(), chunk.size(), 0); }
  void send(const std::string& key, const std::string& value = "") {
    for (const auto& chunk : chunksOf(key, value)) sendChunk(chunk);
  }

  // One chunk within the patience; false when none came.
  bool receiveChunk(std::vector<std::uint8_t>& chunk, int patienceMs) {
    chunk.assign(kChunk, 0);
    Queue::size_type received = 0;
    unsigned int priority = 0;
    const auto deadline =
        boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(patienceMs);
    return receiveQueue->timed_receive(chunk.data(), chunk.size(), received, priority, deadline);
  }

  // The next whole message; a message begun and not finished is dropped when a first
  // chunk comes, as the format says. `pauseEvery` chunks the reader sleeps `pauseMs`.
  bool receive(std::string& key, std::string& value, int patienceMs, std::size_t pauseEvery = 0, int pauseMs = 0) {
    std::vector<std::uint8_t> chunk;
    bool begun = false;
    std::uint64_t total = 0;
    for (std::size_t taken = 1;; ++taken) {
      if (pauseEvery != 0 && taken % pauseEvery == 0) ::usleep(pauseMs * 1000);
      if (!receiveChunk(chunk, patienceMs)) return false;
      std::uint32_t flags;
      std::memcpy(&flags, &chunk[0], 4);
      std::size_t at = 4;
      if (flags & 1) {
        const std::uint64_t keyLength = get<std::uint64_t>(chunk, at);
        key.assign(reinterpret_cast<const char*>(&chunk[at]), keyLength);
        at += keyLength;
        total = get<std::uint64_t>(chunk, at);
        value.clear();
        begun = true;
      } else if (!begun) {
        continue;
      }
      if (flags & 2) {
        const std::uint32_t length = get<std::uint32_t>(chunk, at);
        value.append(reinterpret_cast<const char*>(&chunk[at]), length);
      }
      if ((flags & 4) && value.size() == total) return true;
      if (flags & 4) begun = false;
    }
  }

 private:
  bool attach(const std::string& queueName, std::unique_ptr<Queue>& queue) {
    namespace bip = boost::interprocess;
    for (;;) {
      try {
        queue = std::make_unique<Queue>(bip::open_only, queueName.c_str());
        return false;
      } catch (const bip::interprocess_exception&) {
      }
      try {
        queue = std::make_unique<Queue>(bip::create_only, queueName.c_str(), kDepth, kChunk);
        return true;
      } catch (const bip::interprocess_exception&) {
      }
    }
  }

  template <class T>
  static void put(std::vector<std::uint8_t>& chunk, std::size_t& at, T value) {
    std::memcpy(&chunk[at], &value, sizeof value);
    at += sizeof value;
  }
  template <class T>
  static T get(const std::vector<std::uint8_t>& chunk, std::size_t& at) {
    T value;
    std::memcpy(&value, &chunk[at], sizeof value);
    at += sizeof value;
    return value;
  }

  static std::uint64_t nextIdentity() {
    static std::atomic<std::uint32_t> count{0};
    return (static_cast<std::uint64_t>(::getpid()) << 32) | (0x80000000u + ++count);
  }

  std::string name;
  std::unique_ptr<boost::interprocess::managed_shared_memory> block;
  std::uint64_t* id = nullptr;
  std::uint32_t* ref = nullptr;
  boost::interprocess::interprocess_mutex* mutex = nullptr;
  std::unique_ptr<Queue> receiveQueue;
  std::unique_ptr<Queue> sendQueue;
  std::uint64_t identity = nextIdentity();
  bool secondary = false;
};
