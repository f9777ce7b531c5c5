#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/interprocess/managed_shared_memory.hpp>

#include "nkMessagePipe.h"
#include "nkInterfaces.h"
#include "nkModuleHarness.h"
#include "nkPipeEndsTable.h"
#include "nkPipeExtensions.h"
#include "nkTestName.h"

namespace bip = boost::interprocess;

namespace {

constexpr std::uint64_t kModuleFeatures =
    kFeatureSharedFrames | kFeatureChannels | kFeatureCheckedScripts | kFeatureScriptReports | kFeatureFailureReplies;

// The identities that the pipe's control block records: the secondary side's "id",
// the host's in "nk.ends", and every end of ours that the table counts.
struct RecordedIdentities {
  std::uint64_t secondary = 0;
  std::uint64_t host = 0;
  std::multiset<std::uint64_t> ours;
  std::uint64_t features = 0;
};

RecordedIdentities recordedIn(const std::string& pipeName) {
  bip::managed_shared_memory block(bip::open_only, pipeName.c_str());
  const auto* id = block.find<std::uint64_t>("id").first;
  const nkPipeEndsTable* table = nkEndsTableIn(block);
  if (!id || !table) throw std::runtime_error("pipe " + pipeName + " has no \"id\" or no table of ours");
  RecordedIdentities recorded;
  recorded.secondary = *id;
  recorded.host = table->host.load();
  recorded.features = table->features.load();
  for (int index = 0; index < kMaxOurEnds; ++index)
    if (table->used.load() & (std::uint64_t(1) << index)) recorded.ours.insert(table->identity[index].load());
  return recorded;
}

// A peer end beside the module's host end, and how it goes.
struct PeerPlace {
  const char* where;
  // Opens a peer end on the pipe; the returned function closes it.
  std::function<std::function<void()>(const std::string& pipeName)> attach;
};

// The host end lives in the module, which carries a copy of the transport of its own;
// a peer end in the same process runs on the test's copy, one in a child on the child's.
class nkEndIdentityTest : public ::testing::TestWithParam<PeerPlace> {};

TEST_P(nkEndIdentityTest, HostAndPeerEndsNeverShareAnIdentityAndThePeersCloseKeepsTheHostsFeatures) {
  const nkScopedTestName pipe{"nkModuleTest-" + std::string(GetParam().where)};
  const std::string& name = pipe;
  nkLoadedModule module;
  ASSERT_TRUE(module.loaded()) << module.error();
  const std::function<void()> closePeer = GetParam().attach(name);

  const RecordedIdentities attached = recordedIn(name);
  EXPECT_NE(attached.secondary, 0u) << "the peer holds the secondary side";
  EXPECT_NE(attached.host, 0u);
  EXPECT_NE(attached.secondary, attached.host);
  EXPECT_EQ(attached.ours.size(), 2u);
  EXPECT_EQ(std::set<std::uint64_t>(attached.ours.begin(), attached.ours.end()).size(), 2u)
      << "two ends of ours with one identity";
  EXPECT_EQ(attached.features, kModuleFeatures);

  closePeer();
  const RecordedIdentities left = recordedIn(name);
  EXPECT_EQ(left.secondary, 0u) << "the peer's close clears its \"id\"";
  EXPECT_EQ(left.host, attached.host);
  EXPECT_EQ(left.ours, std::multiset<std::uint64_t>{attached.host});
  EXPECT_EQ(left.features, kModuleFeatures) << "the peer's close took the host's features";
  nkMessagePipe next(name, nkPipeRole::Peer);
  next.attach();
  EXPECT_EQ(next.advertisedFeatures(), kModuleFeatures);
}

INSTANTIATE_TEST_SUITE_P(
    PeerBesideTheModule, nkEndIdentityTest,
    ::testing::Values(
        PeerPlace{"InThisProcess",
                  [](const std::string& pipeName) -> std::function<void()> {
                    nkMessagePipeInterface* host = nkInterfaces::find<nkMessagePipeInterface>();
                    if (!host || !host->open(pipeName, true)) throw std::runtime_error("the module's open failed");
                    auto peer = std::make_shared<nkMessagePipe>(pipeName, nkPipeRole::Peer);
                    peer->attach();
                    return [peer]() mutable { peer.reset(); };
                  }},
        PeerPlace{"InAChild",
                  [](const std::string& pipeName) -> std::function<void()> {
                    // Forked before the host opens, so it shares none of its descriptors.
                    auto peer = std::make_shared<nkRemoteEnd>(pipeName);
                    nkMessagePipeInterface* host = nkInterfaces::find<nkMessagePipeInterface>();
                    if (!host || !host->open(pipeName, true)) throw std::runtime_error("the module's open failed");
                    if (!peer->open()) throw std::runtime_error("the child's open failed");
                    return [peer] {
                      if (peer->finish() != 0) throw std::runtime_error("the child failed");
                    };
                  }}),
    [](const ::testing::TestParamInfo<PeerPlace>& info) { return std::string(info.param.where); });

}  // namespace
