#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nkMessagePipeInterfaceImpl.h"
#include "nkModuleFixtures.h"
#include "nkRemoteEnd.h"
#include "nkTestName.h"
#include "nkWaitUntil.h"

// Reads the object's fields, which the host cannot see. The class's type information
// stays inside the module, so the sanitizer's dynamic type check cannot look at it.
#define NK_PROBE_ACCESS __attribute__((no_sanitize("vptr")))
struct nkMessagePipeInterfaceImplProbe {
  NK_PROBE_ACCESS static const nkMessagePipe* pipe(nkMessagePipeInterface& object) {
    const auto& plain = impl(object).plain;
    return plain ? &plain->end() : nullptr;
  }
  NK_PROBE_ACCESS static const std::vector<std::uint8_t>& imageBuffer(nkMessagePipeInterface& object) {
    static const std::vector<std::uint8_t> none;
    const auto& plain = impl(object).plain;
    return plain ? plain->frameBuffer() : none;
  }

 private:
  NK_PROBE_ACCESS static nkMessagePipeInterfaceImpl& impl(nkMessagePipeInterface& object) {
    return static_cast<nkMessagePipeInterfaceImpl&>(object);
  }
};
#undef NK_PROBE_ACCESS

// A host and a peer on the two ends of one pipe of the test's own: the host is this
// process with the module loaded, the peer a process of ours, forked before the module
// is loaded and the host opens. The host opens first, so it reads queue N_1. A derived
// fixture's SetUp sets the stand-in host up, then calls openEnds().
class nkModuleWithPeer : public ::testing::Test {
 protected:
  void openEnds() {
    ASSERT_TRUE(module.loaded()) << module.error();
    host = module.object();
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(host->open(name, true));
    ASSERT_TRUE(peer.open());
  }

  // Updates until the peer has the `count` replies it waits for, and returns them: a
  // reply of more chunks than the queue holds goes out at the peer's pace, over as
  // many updates as that takes.
  std::vector<nkEndMessage> updateUntilReplied(std::size_t count) {
    auto pendingReplies = peer.startReceiveCounting(count);
    nkWaitUntil([&] {
      host->update();
      return pendingReplies.ready();
    });
    return pendingReplies.get();
  }

  const nkScopedTestName pipe{"nkModuleTest"};
  const std::string& name = pipe;
  nkRemoteEnd peer{name};
  nkLoadedModule module;
  nkMessagePipeInterface* host = nullptr;
};
