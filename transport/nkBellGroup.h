#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "nkDoorbell.h"

// Sleeping on several doorbells at once, for a host that serves several pipes from
// one thread: a ring of any of them wakes it. Marked and checked as nkSleepOn does, so
// that nothing moved between the caller's last look and the sleep is lost.
inline constexpr std::size_t kMaxBellsInGroup = 128;  // what the kernel waits on at once

// Marks every bell, checks `ready` once more and, unless it holds, sleeps until any of
// them rings or `limit`. At most kMaxBellsInGroup bells.
template <class Ready>
nkBellSleep nkSleepOnAny(nkDoorbell* const* bells, std::size_t count, std::chrono::nanoseconds limit, Ready&& ready);

namespace nkDoorbellDetail {
// FUTEX_WAITV on the words while each holds its `seen`, for at most `limit`; false on a
// timeout. Where the kernel has no such wait, sleeps on the first word alone, at most
// a millisecond, so that the others are looked at again soon.
bool sleepWhileAll(std::atomic<std::uint32_t>* const* words, const std::uint32_t* seen, std::size_t count,
                   std::chrono::nanoseconds limit) noexcept;
}  // namespace nkDoorbellDetail

template <class Ready>
nkBellSleep nkSleepOnAny(nkDoorbell* const* bells, std::size_t count, std::chrono::nanoseconds limit, Ready&& ready) {
  std::array<std::atomic<std::uint32_t>*, kMaxBellsInGroup> words;
  std::array<std::uint32_t, kMaxBellsInGroup> seen;
  if (count > kMaxBellsInGroup) count = kMaxBellsInGroup;
  for (std::size_t i = 0; i < count; ++i) {
    bells[i]->awaited.store(1, std::memory_order_seq_cst);
    words[i] = &bells[i]->rings;
    seen[i] = bells[i]->rings.load(std::memory_order_seq_cst);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (ready()) return nkBellSleep::Ready;
  return nkDoorbellDetail::sleepWhileAll(words.data(), seen.data(), count, limit) ? nkBellSleep::Woken
                                                                                 : nkBellSleep::TimedOut;
}
