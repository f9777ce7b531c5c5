/*
 * Counts the allocations made while a loaded module's host end is updated with an idle peer
 * attached, and expects none in 1000 calls; one real request then proves that the counter would
 * have noticed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "nkAllocationCount.h"
#include "nkHostStandIn.h"
#include "nkMessagePipe.h"
#include "nkModuleHarness.h"
#include "nkPipeProtocol.h"
#include "nkTestName.h"

namespace {

TEST(nkIdleUpdateAllocation, UpdateWithNothingWaitingAllocatesNothing) {
  const nkScopedTestName pipe{"nkModuleTest"};
  const std::string& name = pipe;
  nkLoadedModule module;
  ASSERT_TRUE(module.loaded()) << module.error();
  nkMessagePipeInterface* host = module.object();
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->open(name, true));
  nkMessagePipe peer(name);
  ASSERT_TRUE(peer.open());

  // Read only after both ends are open, so that what loading and opening allocate stays out of the
  // difference.
  const std::uint64_t before = nkAllocationCount::allocations();
  for (int call = 0; call < 1000; ++call) host->update();
  EXPECT_EQ(nkAllocationCount::allocations() - before, 0u);

  // The counter sees the module's allocations: a reply allocates its strings.
  nkPipeMessage request(kHasSceneKey, "");
  ASSERT_TRUE(peer.send(request, 0));
  const std::uint64_t beforeReply = nkAllocationCount::allocations();
  host->update();
  EXPECT_GT(nkAllocationCount::allocations() - beforeReply, 0u);
  EXPECT_EQ(peer.pendingMessages(), 1u);
}

}  // namespace
