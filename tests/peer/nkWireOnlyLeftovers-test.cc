// What `nkpipe list` and `nkpipe clean` tell of pipes whose ends are written from the
// wire format alone, which show none of our ends' evidence: the OS's account of who
// maps a pipe's control block says whether any end still uses it, and a process that
// named the pipe for itself (base_<pid>) and maps it is its host.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/interprocess/managed_shared_memory.hpp>

#include <nkpipe/nkPeerClient.h>
#include "nkMapsEvidence.h"
#include "nkPeerTestSupport.h"
#include "nkPrivateSharedMemory.h"
#include "nkWireOnlyEnd.h"

using nkpipe::nkHostState;
using nkpipe::nkPeerClient;
using nkpipe::nkPipeListing;

namespace {

// A child process with a wire-only end on the pipe, attached until it is killed or
// the test ends. `nameForPid` names the pipe from the child's own process id.
class PlainEnd : public nkChildProcess {
 public:
  explicit PlainEnd(const std::string& pipeName, const std::string& nameForPidOf = "")
      : nkChildProcess([pipeName, nameForPidOf](nkParentLink& parent) {
          const std::string name =
              nameForPidOf.empty() ? pipeName : nkPeerClient::pipeNameFor(::getpid(), nameForPidOf);
          nkWireOnlyEnd end(name);
          parent.writeLine(end.isSecondary() ? "secondary" : "primary");
          std::string line;
          while (parent.readLine(line)) {
          }
          return 0;
        }) {
    side = answer();
  }
  std::string side;
};

std::string listedState(const std::string& pipeName) {
  for (const nkPipeListing& listing : nkPeerClient::listPipes()) {
    if (listing.name != pipeName) continue;
    return listing.host == nkHostState::Alive ? "alive" : listing.host == nkHostState::Gone ? "gone" : "unknown";
  }
  return "not listed";
}

std::uint32_t countedEnds(const std::string& pipeName) {
  boost::interprocess::managed_shared_memory block(boost::interprocess::open_only, pipeName.c_str());
  return *block.find<std::uint32_t>("ref").first;
}

// Runs `body` with a /dev/shm of its own, where no other test's clean-up removes what
// it leaves and its clean-up removes nothing of theirs; it returns what went wrong.
void inPrivateSharedMemory(const std::function<std::string()>& body) {
  const std::string outcome = nkInPrivateSharedMemory("16m", [&] {
    if (!nkMapsCanTellUnused()) return std::string("skip the OS cannot tell this user that nobody maps a pipe");
    return body();
  });
  if (outcome.rfind("skip ", 0) == 0) GTEST_SKIP() << outcome.substr(5);
  EXPECT_EQ(outcome, "");
}

// Collects what did not hold, for a body that runs in a child process.
struct Failures {
  std::string text;
  void expect(bool holds, const std::string& what) {
    if (!holds) text += what + "; ";
  }
};

// Their counts stay in "ref" for good; once no process maps the block, the list says
// gone and clean removes the pipe, and not before.
TEST(PlainEndsKilled, LeaveAPipeListedGoneThatCleanRemoves) {
  inPrivateSharedMemory([] {
    Failures failures;
    for (const int ends : {1, 2}) {
      const std::string name = nkTestName("killed") + std::to_string(ends);
      const std::string label = std::to_string(ends) + " ends: ";
      std::vector<std::unique_ptr<PlainEnd>> plain;
      for (int i = 0; i < ends; ++i) plain.push_back(std::make_unique<PlainEnd>(name));
      failures.expect(listedState(name) == "unknown", label + "listed " + listedState(name) + " while they live");
      const nkToolRun dry = nkRunTool({"clean", "--dry-run"});
      failures.expect(dry.out.find(name) == std::string::npos, label + "a dry run would remove it: " + dry.out);

      // The youngest first: forked siblings hold each other's input open.
      for (auto end = plain.rbegin(); end != plain.rend(); ++end) (*end)->kill();
      failures.expect(countedEnds(name) == static_cast<std::uint32_t>(ends), label + "\"ref\" changed");
      failures.expect(listedState(name) == "gone", label + "listed " + listedState(name) + " once they died");
      const nkToolRun clean = nkRunTool({"clean"});
      failures.expect(clean.out.find("removed " + name + "\n") != std::string::npos, label + "clean said: " + clean.out);
      failures.expect(!nkSharedObjectsExist(name), label + "clean left it");
    }
    return failures.text;
  });
}

// The process a name carries maps the pipe: its host lives. Once it dies, a plain
// peer that still maps the pipe keeps it from being gone, though nothing tells whether
// a host serves it; when the peer dies too, it is gone.
TEST(PlainHostOnItsOwnName, IsListedAliveThenUnknownBesideItsPeerThenGone) {
  inPrivateSharedMemory([] {
    Failures failures;
    const std::string base = nkTestName("named");
    PlainEnd host("", base);
    const std::string name = nkPeerClient::pipeNameFor(host.pid(), base);
    PlainEnd peer(name);
    failures.expect(host.side == "primary" && peer.side == "secondary", "sides " + host.side + ", " + peer.side);
    failures.expect(listedState(name) == "alive", "listed " + listedState(name) + " with its host");

    host.kill();
    failures.expect(listedState(name) == "unknown", "listed " + listedState(name) + " with its peer alone");
    const nkToolRun kept = nkRunTool({"clean"});
    failures.expect(kept.out.find(name) == std::string::npos, "clean beside the peer said: " + kept.out);

    peer.kill();
    failures.expect(listedState(name) == "gone", "listed " + listedState(name) + " once both died");
    const nkToolRun clean = nkRunTool({"clean"});
    failures.expect(clean.out.find("removed " + name + "\n") != std::string::npos, "clean said: " + clean.out);
    return failures.text;
  });
}

}  // namespace
