/*
 * Checks how nkTimeout reads spans of time and what it answers for them. The first test builds
 * timeouts with the named factories and compares three views of each; the second turns them into
 * deadlines and tests of elapsed time. Zero needs care: fromWireMilliseconds and zeroIsForever
 * take it as no limit, while of() takes it as no wait at all.
 */
#include "nkTimeout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace std::chrono_literals;
using Clock = nkTimeout::Clock;

TEST(nkTimeout, EverySpellingOfWithoutLimitIsForEverAndOnlyThose) {
  const struct {
    const char* what;
    nkTimeout timeout;
    bool forever;
    std::chrono::milliseconds milliseconds;
  } cases[] = {
      {"the wire's 0", nkTimeout::fromWireMilliseconds(0), true, std::chrono::milliseconds::max()},
      {"the wire's 1", nkTimeout::fromWireMilliseconds(1), false, 1ms},
      {"the wire's largest", nkTimeout::fromWireMilliseconds(UINT32_MAX), false, std::chrono::milliseconds(UINT32_MAX)},
      {"a setting's 0", nkTimeout::zeroIsForever(0ms), true, std::chrono::milliseconds::max()},
      {"a setting's negative", nkTimeout::zeroIsForever(-5ms), true, std::chrono::milliseconds::max()},
      {"a setting's 250 ms", nkTimeout::zeroIsForever(250ms), false, 250ms},
      {"a span of 0", nkTimeout::of(0ms), false, 0ms},
      {"a negative span", nkTimeout::of(-1s), false, 0ms},
      {"a span in seconds", nkTimeout::of(3s), false, 3000ms},
      {"a span past the clock's range", nkTimeout::of(std::chrono::hours::max()), true,
       std::chrono::milliseconds::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.timeout.isForever(), c.forever);
    EXPECT_EQ(c.timeout.milliseconds(), c.milliseconds);
    // Equality has to agree with isForever() both ways, so a finite timeout, even the wire's
    // largest, must differ from forever().
    EXPECT_EQ(c.timeout == nkTimeout::forever(), c.forever);
  }
}

TEST(nkTimeout, ForEverHasNoDeadlineAndNeverPasses) {
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(nkTimeout::forever().deadlineFrom(start), Clock::time_point::max());
  EXPECT_EQ(nkTimeout::forever().deadlineFrom(Clock::time_point::max() - 1ns), Clock::time_point::max());
  EXPECT_FALSE(nkTimeout::forever().passedAfter(Clock::duration::max()));

  const nkTimeout fifty = nkTimeout::of(50ms);
  EXPECT_EQ(fifty.deadlineFrom(start), start + 50ms);
  // With 1 ms left before the clock's end, adding 50 ms would overflow; the deadline stops at the
  // maximum, the same one forever() gives.
  EXPECT_EQ(fifty.deadlineFrom(Clock::time_point::max() - 1ms), Clock::time_point::max()) << "no overflow";
  EXPECT_FALSE(fifty.passedAfter(49ms));
  // The limit itself counts as passed, which is why a timeout of 0 has passed after 0 ms.
  EXPECT_TRUE(fifty.passedAfter(50ms));
  EXPECT_TRUE(nkTimeout::of(0ms).passedAfter(0ms));
  EXPECT_TRUE(fifty < nkTimeout::of(51ms));
  EXPECT_TRUE(fifty < nkTimeout::forever());
}

}  // namespace
