#include "nkWaitUntil.h"

#include <thread>

bool nkWaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    // Looks at once when the other process moves, and leaves the core to it meanwhile.
    std::this_thread::yield();
  }
  return true;
}
