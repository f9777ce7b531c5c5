// How the demo host nkhost starts and stops: its arguments checked up front, a script
// at start, one prefix for its lines, and a signal ends it also while a script runs.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <tuple>
#include <thread>
#include <string>
#include <vector>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <gtest/gtest.h>

#include <nkpipe/nkPeerClient.h>
#include <nkpipe/nkScriptOutput.h>
#include "nkMessagePipe.h"
#include "nkPeerTestSupport.h"
#include "nkPipeObjects.h"
#include "nkPipeProtocol.h"
#include "nkScratchFile.h"
#include "nkWaitUntil.h"

using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;
using nkpipe::nkScriptOutput;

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
  nkHostProcess host(nkTestName("stop"));
  // The peer leaves once the script is queued, so the host's end is the last one.
  nkPeerClient(host.pipeName()).runPython(GetParam().script.body);
  ASSERT_EQ(host.nextLine(), "running");
  const auto start = std::chrono::steady_clock::now();
  host.signal(GetParam().signalNumber);
  EXPECT_EQ(host.waitForExit().text(), "exit 0") << host.errors();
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
  nkHostProcess host(nkTestName("stop"));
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
  EXPECT_TRUE(host.waitForExit().killedBy(SIGTERM));
}

// Ordinary threads that scripts leave: the host waits a bound for them, then ends
// without them, whatever the threads' own classes do.
struct LeftThread {
  const char* label;
  const char* script;   // after "import threading, time"; starts a thread named "left"
  const char* message;  // the host's line about it, or "" for none
};

TEST(Host, EndsOnSigtermWithinABoundWhateverThreadsAScriptLeft) {
  const char* const neverEnds = "nkhost: script threads still run 2 s after the stop (left); the host ends without them\n";
  const LeftThread cases[] = {
      {"one that never ends",
       "def body():\n    while True: time.sleep(0.01)\nthreading.Thread(target=body, name='left').start()\n", neverEnds},
      {"one that ends soon", "threading.Thread(target=time.sleep, args=(0.2,), name='left').start()\n", ""},
      {"one whose class's join takes no timeout and never returns",
       "class Worker(threading.Thread):\n"
       "    def run(self):\n        while True: time.sleep(0.01)\n"
       "    def join(self):\n        while True: time.sleep(0.01)\n"
       "    def is_alive(self):\n        return False\n"
       "Worker(name='left').start()\n",
       neverEnds},
  };
  for (const LeftThread& c : cases) {
    SCOPED_TRACE(c.label);
    nkHostProcess host(nkTestName("threads"));
    EXPECT_TRUE(nkPeerClient(host.pipeName()).runPythonChecked(std::string("import threading, time\n") + c.script));
    const auto start = std::chrono::steady_clock::now();
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit().text(), "exit 0") << host.errors();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
    const std::string errors = host.errors();
    if (*c.message)
      EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    else
      EXPECT_EQ(errors.find("script threads"), std::string::npos) << errors;
    EXPECT_FALSE(nkSharedObjectsExist(host.pipeName()));
  }
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(Host, ArgumentsItCannotUseAreRefusedUpFrontNamingWhy) {
  const nkScratchFile withNul(".py");
  withNul.write(std::string("x = 1\0y = 2\n", 12));
  const struct {
    std::vector<std::string> arguments;
    std::string begins;
    std::string ends;
  } cases[] = {
      {{"--name", "a/b"}, "nkhost: --name a/b: no pipe can be named a/b_", ": it holds a \"/\""},
      // The name as the line can show it, as `nkpipe list` shows names.
      {{"--name", "a/\x1b[2J"}, "nkhost: --name a/\\x1b[2J: no pipe can be named a/\\x1b[2J_",
       ": it holds a \"/\""},
      {{"--exact", "--name", ".."}, "nkhost: --name ..: no pipe can be named ..", ": it names a directory"},
      {{"--name", std::string(245, 'n')}, "nkhost: --name nnn",
       ": it is 254 bytes long, and a pipe's name at most 253 (its queues' names add \"_1\" and \"_2\")"},
      {{"--script", "/nonexistent/start.py"}, "nkhost: --script /nonexistent/start.py: cannot read it: ",
       std::strerror(ENOENT)},
      {{"--script", withNul.path}, "nkhost: --script " + withNul.path + ": holds a NUL byte at byte 5",
       "; a script runs whole or not at all"},
      // Refused at its first byte, not read for ever.
      {{"--script", "/dev/zero"}, "nkhost: --script /dev/zero: holds a NUL byte at byte 0",
       "; a script runs whole or not at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const nkToolRun run = nkRunHostProgram(c.arguments);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    const std::string line = firstLine(run.err);
    EXPECT_EQ(line.rfind(c.begins, 0), 0u) << line;
    ASSERT_GE(line.size(), c.ends.size()) << line;
    EXPECT_EQ(line.substr(line.size() - c.ends.size()), c.ends) << line;
    EXPECT_EQ(run.out, "") << "nothing started";
  }
}

TEST(Host, StartScriptRunsOnceBeforeThePipeOpens) {
  const nkScratchFile script(".py");
  script.write("import nkhost\nnkhost.load_scene()\nstarts = globals().get('starts', 0) + 1\n");
  nkHostProcess host(nkTestName("start"), {"--script", script.path});
  nkPeerClient client(host.pipeName());
  EXPECT_TRUE(client.hasScene());
  EXPECT_EQ(client.runPythonChecked("result = starts").value().result, "1");
}

TEST(Host, FailingStartScriptOpensNoPipeAndExitsOne) {
  const nkScratchFile script(".py");
  script.write("raise ValueError('no start')\n");
  const std::string name = nkTestName("start");
  const nkToolRun run = nkRunHostProgram({"--exact", "--name", name, "--script", script.path});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("ValueError: no start\nnkhost: the script " + script.path + " failed; the host opens no pipe\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find("open"), std::string::npos) << run.out;
  EXPECT_FALSE(nkSharedObjectsExist(name));
}

// A pipe's name is whatever bytes its maker chose: every line shows it in one row, its
// control characters and backslashes escaped as `nkpipe list` escapes them, the
// module's lines included.
TEST(Host, LinesShowThePipesNameEscaped) {
  const std::string base = nkTestName("shown");
  const nkScopedTestName name = nkScopedTestName::exactly(base + "\x1b[2J\n\\");
  const std::string shown = base + "\\x1b[2J\\n\\\\";
  nkHostProcess host(name, {"--exact"});
  EXPECT_EQ(host.pipeName(), shown);
  EXPECT_FALSE(nkPeerClient(name.name()).hasScene()) << "the pipe is at the name itself";

  const nkToolRun refused = nkRunHostProgram({"--exact", "--name", name});
  EXPECT_EQ(refused.exitCode, 3) << refused.err;
  EXPECT_EQ(refused.err.find('\x1b'), std::string::npos) << refused.err;
  std::istringstream lines(refused.out + refused.err);
  int naming = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("nkhost: ", 0), 0u) << line;
    if (line.find(shown) != std::string::npos) ++naming;
  }
  EXPECT_GE(naming, 2) << "the module's line and the refusal";
}

// The module's own lines included: the host hands it a sink that writes its prefix.
TEST(Host, EveryLineItPrintsBeginsWithItsName) {
  const std::string name = nkTestName("prefix");
  nkHostProcess first(name, {"--exact"});
  const nkToolRun refused = nkRunHostProgram({"--name", name, "--exact"});
  EXPECT_EQ(refused.exitCode, 3) << refused.err;
  std::istringstream lines(refused.out + refused.err);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_EQ(line.rfind("nkhost: ", 0), 0u) << line;
  EXPECT_GE(count, 3) << "the module's line, its load and the refusal";
  EXPECT_NE(refused.err.find("nkhost: shared memory error: "), std::string::npos) << refused.err;
}

// Where a script waits when the first signal interrupts it. The script sets a byte of
// a file the test maps just before its try block; nothing between that store and the
// wait looks for an interrupt, so the signal finds the script waiting.
struct InterruptedWait {
  const char* name;
  const char* statement;  // the body of the script's try block
  bool blocks;            // it waits asleep in a call, not spinning
};

// A loop that begins its try block is where the interpreter would place the interrupt
// before the block, out of its except clause's reach.
const InterruptedWait kInterruptedWaits[] = {
    {"LoopOfOneInstruction", "while True: pass", false},
    {"LoopThatBeginsTheTry", "while True: spins = 1", false},
    {"LoopAfterAStatement", "spins = 0\n  while True: spins += 1", false},
    {"LoopInAFunction", "spin()", false},
    {"Sleep", "time.sleep(3600)", true},
};

// A process's state letter in /proc/PID/stat ('R' running, 'S' asleep, ...); 0 when gone.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, command, state;
  return stat >> pidField >> command >> state ? state[0] : 0;
}

void PrintTo(const InterruptedWait& wait, std::ostream* out) { *out << wait.name; }

class HostInterruptingAScriptThatCatchesIt : public ::testing::TestWithParam<std::tuple<InterruptedWait, bool>> {};

// The README promises that a script may catch the first signal's KeyboardInterrupt and
// carry on, plain or checked, spinning or asleep; the host then stops once it ends.
TEST_P(HostInterruptingAScriptThatCatchesIt, CarriesOnAfterTheExceptClauseAndTheHostEnds) {
  const InterruptedWait& wait = std::get<0>(GetParam());
  const bool checked = std::get<1>(GetParam());
  nkHostProcess host(nkTestName("catch"));
  const std::string flagPath = "/tmp/" + host.pipeName() + ".spinning";
  struct RemovedAtEnd {
    const std::string& path;
    ~RemovedAtEnd() { std::remove(path.c_str()); }
  } removed{flagPath};
  std::ofstream(flagPath, std::ios::binary).put('\0');
  const std::string script =
      "import mmap, time\n"
      "def spin():\n"
      "  while True: pass\n"
      "with open('" + flagPath + "', 'r+b') as flag: waiting = mmap.mmap(flag.fileno(), 1)\n"
      "waiting[0] = 1\n"
      "try:\n"
      "  " + wait.statement + "\n"
      "except KeyboardInterrupt:\n"
      "  print('caught', flush=True)\n"
      "print('carried on', flush=True)\n";
  nkPeerClient client(host.pipeName());
  std::future<std::optional<nkScriptOutput>> report;
  if (checked) {
    report = std::async(std::launch::async, [&] { return client.runPythonChecked(script); });
  } else {
    client.runPython(script);
  }
  ASSERT_TRUE(nkWaitUntil([&] {
    std::ifstream flag(flagPath, std::ios::binary);
    return flag.get() == 1 && (!wait.blocks || processState(host.pid()) == 'S');
  }));
  host.signal(SIGINT);
  if (checked) {
    const std::optional<nkScriptOutput> output = report.get();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->out, "caught\ncarried on\n");
  } else {
    EXPECT_EQ(host.nextLine(), "caught");
    EXPECT_EQ(host.nextLine(), "carried on");
  }
  EXPECT_EQ(host.waitForExit().text(), "exit 0") << host.errors();
  EXPECT_EQ(host.errors().find("KeyboardInterrupt"), std::string::npos) << host.errors();
}

INSTANTIATE_TEST_SUITE_P(Waits, HostInterruptingAScriptThatCatchesIt,
                         ::testing::Combine(::testing::ValuesIn(kInterruptedWaits), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Checked" : "Plain");
                         });

// What a peer that lives but does not move leaves nkhost in the middle of.
enum class Wait { ForRoomForAFrame, ForTheRestOfAScript };

class HostWaitingOnAPeer : public ::testing::TestWithParam<Wait> {};

TEST_P(HostWaitingOnAPeer, EndsOnSigtermWithStatusZeroNamingWhatItGaveUp) {
  nkHostProcess host(nkTestName("stop"));
  {
    nkPeerClient client(host.pipeName());
    ASSERT_TRUE(client.runPythonChecked("import nkhost\nnkhost.set_frame_size(3840, 2160)\n"));
  }
  // A raw end of the peer's side that never reads.
  nkMessagePipe peer(host.pipeName());
  ASSERT_TRUE(peer.open());
  ASSERT_TRUE(peer.isSecondarySide());
  if (GetParam() == Wait::ForRoomForAFrame) {
    nkPipeMessage request(kRenderImageKey, "");
    ASSERT_TRUE(peer.send(request, 20000));
    // The reply queue is full: the rest of the frame waits for room.
    ASSERT_TRUE(nkWaitUntil([&] { return peer.pendingMessages() == kQueueDepth; }));
  } else {
    const std::string script = "x = 1\n" + std::string(100000, '#') + "\n";
    nkPipeMessage message(kPythonKey, script);
    std::array<std::uint8_t, kQueueMessageSize> chunk{};
    ASSERT_FALSE(message.writeChunk(chunk.data()));
    boost::interprocess::message_queue hostQueue(boost::interprocess::open_only, nkPipeObjectsOf(host.pipeName()).firstQueue.c_str());
    ASSERT_TRUE(hostQueue.try_send(chunk.data(), chunk.size(), 0));
    // The host takes the first chunk and waits for the rest, polling.
    ASSERT_TRUE(nkWaitUntil([&] { return hostQueue.get_num_msg() == 0; }));
  }
  const auto start = std::chrono::steady_clock::now();
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit().text(), "exit 0") << host.errors();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
  const std::string givenUp = GetParam() == Wait::ForRoomForAFrame ? "the reply \"image\"" : "a message from the peer";
  EXPECT_NE(host.errors().find(givenUp + " on pipe " + host.pipeName() + " abandoned: the host closed its end"),
            std::string::npos)
      << host.errors();
}

INSTANTIATE_TEST_SUITE_P(Waits, HostWaitingOnAPeer, ::testing::Values(Wait::ForRoomForAFrame, Wait::ForTheRestOfAScript),
                         [](const ::testing::TestParamInfo<Wait>& info) {
                           return info.param == Wait::ForRoomForAFrame ? "ForRoomForAFrame" : "ForTheRestOfAScript";
                         });

// A field of /proc/PID/status in kilobytes; 0 when missing.
std::uint64_t statusKilobytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

TEST(Host, FrameThatCannotBeAllocatedIsAnsweredAsFailedAndTheHostGoesOn) {
#ifdef NK_TEST_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's allocator reserves address space that a limit on it breaks";
#endif
  nkHostProcess host(nkTestName("memory"));
  nkPeerClient client(host.pipeName(), 20s);
  ASSERT_TRUE(client.runPythonChecked("import nkhost\nnkhost.set_frame_size(3840, 2160)\n"));
  // Room for the host as it is, not for a 4K frame of 33 MB beside it.
  const std::uint64_t addressSpace = statusKilobytes(host.pid(), "VmSize") * 1024;
  ASSERT_GT(addressSpace, 0u);
  const rlimit limit{addressSpace + (16u << 20), addressSpace + (16u << 20)};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);

  const auto start = std::chrono::steady_clock::now();
  try {
    client.renderImage();
    ADD_FAILURE() << "a frame came";
  } catch (const nkPeerError& error) {
    EXPECT_EQ(error.kind(), nkPeerError::Kind::RequestFailed) << error.what();
    EXPECT_NE(std::string(error.what()).find("failed on \"renderImage\": std::bad_alloc"), std::string::npos)
        << error.what();
  }
  // Answered, not left to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, client.timeout());
  EXPECT_TRUE(client.runPythonChecked("import nkhost\nnkhost.set_frame_size(64, 32)\n"));
  EXPECT_EQ(client.renderImage().width, 64);
  EXPECT_NE(host.errors().find("update failed: std::bad_alloc"), std::string::npos) << host.errors();
}

bool endedOrZombie(pid_t pid) {
  const char state = processState(pid);
  return state == 0 || state == 'Z';
}

// A script that forks: the child ends when it comes back from the script, so that
// the host alone reads the requests and every one is answered.
TEST(Host, ChildForkedByAScriptEndsAfterTheScriptAndStealsNoRequest) {
  nkHostProcess host(nkTestName("fork"));
  nkPeerClient client(host.pipeName());
  EXPECT_TRUE(client.runPythonChecked("import os\nif os.fork() == 0:\n    print('child', os.getpid(), flush=True)\n"));
  const std::string line = host.nextLine();
  ASSERT_EQ(line.rfind("child ", 0), 0u) << line;
  const pid_t child = static_cast<pid_t>(std::stol(line.substr(6)));
  EXPECT_TRUE(nkWaitUntil([&] { return endedOrZombie(child); })) << "the child runs on";
  for (int query = 0; query < 20; ++query) EXPECT_FALSE(client.hasScene()) << "query " << query;
}

}  // namespace
