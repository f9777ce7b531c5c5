#pragma once

#include <chrono>
#include <functional>

// Looks again and again, on the calling thread, until the condition holds; false when
// it did not within the patience, which only a broken test or program comes near, so
// that none hangs. For conditions of another process's making (a queue it fills, a
// lock it takes) that give no signal of their own to wait on.
bool nkWaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds patience = std::chrono::seconds(60));
