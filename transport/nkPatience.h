#pragma once

#include <atomic>

#include "nkBackoff.h"
#include "nkTimeout.h"

// How our ends take what another process may hold: a lock of a stopped or dying
// process would keep a waiting take in the kernel for ever, so every take that may
// meet one is a try, repeated along the pipe's back-off until it succeeds, the
// patience passes or the stop flag rises. The same for an open, a close and a sweep.

// Polls `tryOnce` until it succeeds (true), `patience` passes or *stop rises (false);
// the first try comes at once, and a patience of 0 tries once. `stop` may be null.
template <class TryOnce>
bool nkTryWithin(nkTimeout patience, const std::atomic<bool>* stop, TryOnce tryOnce) {
  const auto deadline = patience.deadlineFrom(nkTimeout::Clock::now());
  nkBackoff backoff;
  while (!tryOnce()) {
    if (stop && stop->load(std::memory_order_relaxed)) return false;
    if (nkTimeout::Clock::now() >= deadline) return false;
    backoff.pause();
  }
  return true;
}
