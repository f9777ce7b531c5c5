/*
 * Runs nkTryWithin over a table of cases with a callback that counts its calls and scripts both
 * the success and the stop, then checks the result together with the number of tries.
 */
#include "nkPatience.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

struct PatienceCase {
  const char* what;
  nkTimeout patience;
  int succeedsAtTry;  // 0: never
  int stopsAtTry;     // the try that raises the stop flag, 0: none, -1: raised before
  bool result;
  int tries;
};

TEST(nkTryWithin, TriesUntilItSucceedsThePatiencePassesOrTheStopFlagRises) {
  // Under this patience only a success or the stop flag ends a case, so every row using it sets
  // one of them.
  constexpr nkTimeout kLong = nkTimeout::forever();
  const PatienceCase cases[] = {
      {"succeeds at once", kLong, 1, 0, true, 1},
      {"succeeds at a later try", kLong, 5, 0, true, 5},
      {"no patience: one try", nkTimeout::of(std::chrono::milliseconds(0)), 0, 0, false, 1},
      {"no patience, a success at once", nkTimeout::of(std::chrono::milliseconds(0)), 1, 0, true, 1},
      {"stopped before the first try: that try still comes", kLong, 0, -1, false, 1},
      {"stopped while trying", kLong, 0, 3, false, 3},
      {"a success wins over a stop raised by the same try", kLong, 2, 2, true, 2},
  };
  for (const PatienceCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> stop{c.stopsAtTry == -1};
    int tries = 0;
    const bool result = nkTryWithin(c.patience, &stop, [&] {
      ++tries;
      // The count is at least 1 here, so 0 and -1 never match a try.
      if (tries == c.stopsAtTry) stop = true;
      return tries == c.succeedsAtTry;
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(tries, c.tries);
  }
}

}  // namespace
