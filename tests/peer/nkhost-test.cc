// How the demo host nkhost stops: a signal ends it also while a script runs.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <nkpipe/nkPeerClient.h>
#include "nkPeerTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Far beyond what a stop takes, on a loaded machine included.
constexpr auto kPromptly = 10s;

struct RunningScript {
  const char* name;
  const char* body;  // prints "running" once it runs, then does not end by itself
};

struct StopCase {
  int signalNumber;
  RunningScript script;
};

void PrintTo(const StopCase& stop, std::ostream* out) { *out << strsignal(stop.signalNumber) << ", " << stop.script.name; }

class HostRunningAScript : public ::testing::TestWithParam<StopCase> {};

TEST_P(HostRunningAScript, EndsOnTheSignalWithStatusZeroAndRemovesItsObjects) {
  nkHostProcess host(nkUniqueBase("stop"));
  // The peer leaves once the script is queued, so the host's end is the last one.
  nkPeerClient(host.pipeName()).runPython(GetParam().script.body);
  ASSERT_EQ(host.nextLine(), "running");
  const auto start = std::chrono::steady_clock::now();
  host.signal(GetParam().signalNumber);
  EXPECT_EQ(host.waitForExit(), 0) << host.errors();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
  EXPECT_NE(host.errors().find("KeyboardInterrupt"), std::string::npos) << host.errors();
  EXPECT_FALSE(nkSharedObjectsExist(host.pipeName()));
}

const RunningScript kBusyLoop{"BusyLoop", "print('running', flush=True)\nwhile True: pass\n"};
const RunningScript kLongSleep{"LongSleep", "import time\nprint('running', flush=True)\ntime.sleep(3600)\n"};

INSTANTIATE_TEST_SUITE_P(Signals, HostRunningAScript,
                         ::testing::Values(StopCase{SIGTERM, kBusyLoop}, StopCase{SIGINT, kBusyLoop},
                                           StopCase{SIGTERM, kLongSleep}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.signalNumber == SIGTERM ? "Term" : "Int") +
                                  info.param.script.name;
                         });

TEST(Host, SecondSignalEndsAHostWhoseScriptIgnoresTheFirst) {
  nkHostProcess host(nkUniqueBase("stop"));
  nkPeerClient client(host.pipeName());
  client.runPython(
      "while True:\n"
      "    try:\n"
      "        print('running', flush=True)\n"
      "        while True:\n"
      "            pass\n"
      "    except KeyboardInterrupt:\n"
      "        print('ignored', flush=True)\n");
  ASSERT_EQ(host.nextLine(), "running");
  host.signal(SIGTERM);
  ASSERT_EQ(host.nextLine(), "ignored");
  ASSERT_EQ(host.nextLine(), "running");
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit(), -SIGTERM);
}

}  // namespace
