#include <gtest/gtest.h>

#include "nkBackoff.h"

namespace {

// The pipe checks clocks and liveness only once settled, so the count of spinning
// rounds decides how soon a wait notices a dead peer or a deadline.
TEST(nkBackoff, SettlesAfterItsSpinRoundsAndResetGoesBackToSpinning) {
  nkBackoff backoff(nkBackoffLadder::of({3, 4}, 2, {std::chrono::microseconds(1), std::chrono::microseconds(2)}));
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(backoff.settled()) << "round " << round;
    backoff.pause();
  }
  EXPECT_TRUE(backoff.settled());
  for (int round = 0; round < 4; ++round) backoff.pause();
  EXPECT_TRUE(backoff.settled());
  backoff.reset();
  EXPECT_FALSE(backoff.settled());
}

// A wait that has slept long enough looks less often; a reset starts the ladder again.
TEST(nkBackoff, SleepsDoubleToTheLongestThenTurnPatient) {
  using us = std::chrono::microseconds;
  nkBackoff backoff(nkBackoffLadder::of({0, 0}, 0, {us(1), us(2)}, {us(10), us(5)}));
  const us expected[] = {us(2), us(2), us(2), us(2), us(2), us(5), us(5)};
  EXPECT_EQ(backoff.nextSleep(), us(1));
  for (const us next : expected) {
    backoff.pause();
    EXPECT_EQ(backoff.nextSleep(), next);
  }
  backoff.reset();
  EXPECT_EQ(backoff.nextSleep(), us(1));
}

}  // namespace
