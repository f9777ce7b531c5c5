#include "nkDoorbell.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "nkChildProcess.h"
#include "nkProcessState.h"
#include "nkTestName.h"

namespace {

using namespace std::chrono_literals;

// What the processes of a test share: a bell for each of two sides and the words
// they wait for.
struct Shared {
  nkDoorbell bell[2];
  std::atomic<std::uint32_t> flag{0};
  std::atomic<std::uint32_t> turn{0};
};

// A shared object of this test's own, mapped afresh by every process that asks, so
// that the bell sits at another address in each: the futex must be keyed by the
// object, not by the address. Removed when the test ends.
class SharedObject {
 public:
  SharedObject() : name("nkt_doorbell") {
    const int fd = ::shm_open(("/" + name.name()).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    const bool sized = fd >= 0 && ::ftruncate(fd, 4096) == 0;
    if (fd >= 0) ::close(fd);
    if (!sized) throw std::runtime_error("cannot make " + name.name());
    new (map()) Shared();
  }

  // A new mapping of the object in this process, kept until the process ends.
  Shared* map() const {
    const int fd = ::shm_open(("/" + name.name()).c_str(), O_RDWR, 0);
    if (fd < 0) throw std::runtime_error("cannot open " + name.name());
    void* at = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (at == MAP_FAILED) throw std::runtime_error("cannot map " + name.name());
    return static_cast<Shared*>(at);
  }

 private:
  nkScopedTestName name;
};

// Until `pid` has marked the bell and sleeps; false when that does not come within a
// patience that only keeps a broken test from hanging.
bool waitUntilAsleepOn(const nkDoorbell& bell, pid_t pid) {
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (!(bell.awaited.load() == 1 && nkIsAsleep(pid))) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

const char* nameOf(nkBellSleep outcome) {
  switch (outcome) {
    case nkBellSleep::Ready: return "ready";
    case nkBellSleep::Woken: return "woken";
    case nkBellSleep::TimedOut: return "timed out";
  }
  return "?";
}

// A child that sleeps on bell 0 until the flag rises and says how its last sleep
// ended; a sleep that times out ends it, since the test's ring must wake it first.
std::unique_ptr<nkChildProcess> sleeperUntilFlag(const SharedObject& object, bool paced) {
  return std::make_unique<nkChildProcess>([&object, paced](nkParentLink& parent) {
    Shared* shared = object.map();
    auto flagUp = [shared] { return shared->flag.load() != 0; };
    if (paced) {
      nkBellWait wait(&shared->bell[0], {0ns, 1, 50us, 20ms});
      const auto giveUp = nkBellWait::Clock::now() + 30s;
      while (!flagUp() && nkBellWait::Clock::now() < giveUp) wait.pause(giveUp, flagUp);
      parent.writeLine(flagUp() ? "saw it" : "timed out");
      return 0;
    }
    nkBellSleep outcome = nkBellSleep::Woken;
    while (!flagUp() && outcome != nkBellSleep::TimedOut) outcome = nkSleepOn(shared->bell[0], 30s, flagUp);
    parent.writeLine(nameOf(outcome));
    return 0;
  });
}

// Both ways a waiter sleeps: one sleep at a time, and a paced wait that sleeps as
// soon as it may.
TEST(nkDoorbell, SleeperInAnotherProcessWakesAtTheRing) {
  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced wait" : "single sleeps");
    SharedObject object;
    Shared* shared = object.map();
    auto sleeper = sleeperUntilFlag(object, paced);
    ASSERT_TRUE(waitUntilAsleepOn(shared->bell[0], sleeper->pid()));
    shared->flag.store(1);
    EXPECT_TRUE(nkRing(shared->bell[0]));
    EXPECT_EQ(sleeper->answer(), paced ? "saw it" : "woken");
    EXPECT_EQ(shared->bell[0].awaited.load(), 0u) << "the ring clears the mark";
  }
}

// Only the first ring after a sleeper marked the bell calls the kernel; a sleeper that
// died costs that one call and leaves nothing else behind.
TEST(nkDoorbell, ARingCallsTheKernelOnlyForAMarkedBell) {
  SharedObject object;
  Shared* shared = object.map();
  EXPECT_FALSE(nkRing(shared->bell[0])) << "a quiet bell";
  auto sleeper = sleeperUntilFlag(object, false);
  ASSERT_TRUE(waitUntilAsleepOn(shared->bell[0], sleeper->pid()));
  EXPECT_FALSE(nkRing(shared->bell[1])) << "the other side's bell is not marked";
  sleeper->kill();
  EXPECT_TRUE(nkRing(shared->bell[0]));
  EXPECT_FALSE(nkRing(shared->bell[0]));
}

// Which moves a mark asks to be rung for: a mark of any move (the only one an end of
// an earlier build makes) every move; a batch of chunks only a move into the queue
// the sleeper reads that fills the batch or ends a message; a batch of room only a
// take from the queue it writes that leaves that much room. A count that cannot be
// read meets every batch.
TEST(nkDoorbell, AMarkIsRungOnlyForTheMovesItWants) {
  struct Case {
    const char* what;
    nkBellWant want;
    bool intoOurReads;
    std::uint64_t countAfter;
    bool endsMessage;
    bool rung;
  };
  const nkBellWant chunks = nkBellWant::chunksQueued(64);
  const nkBellWant room = nkBellWant::roomBelow(192);
  const std::uint64_t unknown = nkBellWant::kUnknownCount;
  for (const Case& c : {
           Case{"any move, a chunk sent", nkBellWant::anyMove(), true, 1, false, true},
           Case{"any move, a chunk taken", nkBellWant::anyMove(), false, 200, false, true},
           Case{"a batch of chunks, not yet", chunks, true, 63, false, false},
           Case{"a batch of chunks, full", chunks, true, 64, false, true},
           Case{"a batch of chunks, a message's last chunk", chunks, true, 1, true, true},
           Case{"a batch of chunks, a take from the other queue", chunks, false, 0, false, false},
           Case{"a batch of chunks, a count not known", chunks, true, unknown, false, true},
           Case{"room for a batch, not yet", room, false, 193, false, false},
           Case{"room for a batch, there", room, false, 192, false, true},
           Case{"room for a batch, a chunk sent the other way", room, true, 0, true, false},
       }) {
    SCOPED_TRACE(c.what);
    nkDoorbell bell;
    bell.awaited.store(c.want.word());
    EXPECT_EQ(nkRing(bell, c.intoOurReads, c.endsMessage, [&] { return c.countAfter; }), c.rung);
    EXPECT_EQ(bell.rings.load(), c.rung ? 1u : 0u);
    EXPECT_EQ(bell.awaited.load(), c.rung ? 0u : c.want.word()) << "a ring clears the mark, a move unwanted leaves it";
  }
  nkDoorbell quiet;
  EXPECT_FALSE(nkRing(quiet, true, true, [] { return std::uint64_t(256); })) << "a quiet bell";
}

// A sleep for a batch that ends unrung takes its mark back, so that the moves after it
// ring nobody; a second sleeper with another want widens the mark to any move, so
// that neither waits for a ring that only the other's want would bring.
TEST(nkDoorbell, ABatchMarkIsTakenBackOrWidened) {
  nkDoorbell bell;
  const nkBellWant chunks = nkBellWant::chunksQueued(64);
  EXPECT_EQ(nkSleepOn(bell, chunks, 1ms, [] { return false; }), nkBellSleep::TimedOut);
  EXPECT_EQ(bell.awaited.load(), 0u);
  EXPECT_EQ(nkSleepOn(bell, chunks, 1ms, [] { return true; }), nkBellSleep::Ready);
  EXPECT_EQ(bell.awaited.load(), 0u);
  bell.awaited.store(nkBellWant::roomBelow(192).word());
  EXPECT_EQ(nkSleepOn(bell, chunks, 1ms, [] { return false; }), nkBellSleep::TimedOut);
  EXPECT_EQ(bell.awaited.load(), nkBellWant::anyMove().word());
}

// A ringer that dies after it moved something and before it rang wedges nobody: the
// sleeper's deadline ends its sleep, and its next look sees what was moved.
TEST(nkDoorbell, ASleeperOutlivesARingerThatDiedBeforeItRang) {
  SharedObject object;
  Shared* shared = object.map();
  nkChildProcess sleeper([&object](nkParentLink& parent) {
    Shared* mine = object.map();
    auto flagUp = [mine] { return mine->flag.load() != 0; };
    while (nkSleepOn(mine->bell[0], 50ms, flagUp) != nkBellSleep::Ready) {
    }
    parent.writeLine("saw it");
    return 0;
  });
  ASSERT_TRUE(waitUntilAsleepOn(shared->bell[0], sleeper.pid()));
  nkChildProcess ringer([&object](nkParentLink&) {
    object.map()->flag.store(1);
    ::raise(SIGKILL);
    return 0;
  });
  EXPECT_TRUE(ringer.wait().killedBy(SIGKILL));
  EXPECT_EQ(sleeper.answer(), "saw it");
  EXPECT_EQ(shared->bell[0].awaited.load(), 1u) << "nobody rang";
}

// A signal ends a sleep at once (the handler may have raised a stop flag), however
// long the sleep's limit.
TEST(nkDoorbell, ASignalEndsTheSleep) {
  SharedObject object;
  Shared* shared = object.map();
  nkChildProcess sleeper([&object](nkParentLink& parent) {
    static std::atomic<bool> stop{false};
    struct sigaction action {};
    action.sa_handler = [](int) { stop.store(true); };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, nullptr);
    Shared* mine = object.map();
    nkBellSleep outcome = nkBellSleep::Woken;
    while (!stop.load() && outcome != nkBellSleep::TimedOut)
      outcome = nkSleepOn(mine->bell[0], 30s, [] { return stop.load(); });
    parent.writeLine(stop.load() ? "stopped" : nameOf(outcome));
    return 0;
  });
  ASSERT_TRUE(waitUntilAsleepOn(shared->bell[0], sleeper.pid()));
  ::kill(sleeper.pid(), SIGUSR1);
  EXPECT_EQ(sleeper.answer(), "stopped");
}

// Two processes hand a turn back and forth, each sleeping on its own bell until the
// turn is its, each ringing the other's after it hands it on. A lost wake-up would
// leave both asleep until a limit far longer than the whole exchange.
TEST(nkDoorbell, TurnsHandedBackAndForthLoseNoWakeUp) {
  constexpr std::uint32_t kTurns = 20000;
  for (const auto spin : {0ns, std::chrono::nanoseconds(20us)}) {
    SCOPED_TRACE("spin " + std::to_string(spin.count()) + " ns");
    SharedObject object;
    Shared* shared = object.map();
    // Side s plays the turns t with t % 2 == s, and hands on turn t + 1.
    auto play = [spin](Shared* mine, std::uint32_t side) {
      std::uint32_t timeouts = 0;
      std::uint32_t sleeps = 0;
      for (std::uint32_t t = side; t < kTurns; t += 2) {
        auto mineNow = [mine, t] { return mine->turn.load() == t; };
        nkBellWait wait(&mine->bell[side], {spin, 1, 50us, 20ms});
        while (!mineNow()) {
          if (wait.sleeping()) {
            ++sleeps;
            if (nkSleepOn(mine->bell[side], 10s, mineNow) == nkBellSleep::TimedOut) ++timeouts;
          } else {
            wait.pause(nkBellWait::Clock::now() + 10s, mineNow);
          }
        }
        mine->turn.store(t + 1);
        nkRing(mine->bell[1 - side]);
      }
      // With a spin the two sides may keep pace without sleeping at all.
      return std::to_string(timeouts) + " timeouts" + (spin.count() == 0 && sleeps == 0 ? ", never slept" : "");
    };
    nkChildProcess other([&object, &play](nkParentLink& parent) {
      parent.writeLine(play(object.map(), 1));
      return 0;
    });
    EXPECT_EQ(play(shared, 0), "0 timeouts");
    EXPECT_EQ(other.answer(), "0 timeouts");
    EXPECT_EQ(shared->turn.load(), kTurns);
  }
}

// Without a bell (the other side rings nothing) a wait sleeps in steps that grow to
// the longest, and ends at its deadline: over 40 ms, steps from 50 us doubling to 4 ms
// are at most 18 sleeps, where steps that did not grow would be 800.
TEST(nkDoorbell, AWaitWithoutABellSleepsInGrowingStepsToItsDeadline) {
  auto sleepsSoFar = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
  };
  nkBellWait wait(nullptr, {std::chrono::nanoseconds(20us), 32, 50us, 4ms});
  const long before = sleepsSoFar();
  const auto deadline = nkBellWait::Clock::now() + 40ms;
  while (nkBellWait::Clock::now() < deadline) wait.pause(deadline, [] { return false; });
  const long sleeps = sleepsSoFar() - before;
  EXPECT_TRUE(wait.sleeping());
  EXPECT_GE(sleeps, 1);
  EXPECT_LE(sleeps, 18);
  wait.reset();
  EXPECT_FALSE(wait.sleeping());
}

// The pause that ends the spin returns without sleeping, so that a caller looks once
// more and prepares its sleep (its clock, whom it sleeps on) before the first one.
TEST(nkDoorbell, TheSpinEndsWithoutASleep) {
  auto sleepsSoFar = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
  };
  nkBellWait wait(nullptr, {std::chrono::nanoseconds(200us), 4, 10ms, 10ms});
  const auto deadline = nkBellWait::Clock::now() + 10s;
  const long before = sleepsSoFar();
  int pauses = 0;
  while (!wait.sleeping()) {
    wait.pause(deadline, [] { return false; });
    ++pauses;
  }
  EXPECT_GT(pauses, 1);
  EXPECT_EQ(sleepsSoFar(), before);
}

// A process that may use one core only never spins: whatever else runs, its partner
// would wait for that core.
TEST(nkDoorbell, AProcessOnOneCoreDoesNotSpin) {
  nkChildProcess onOneCore([](nkParentLink& parent) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return 1;
    parent.writeLine(nkSpinningPays() ? "spins" : "sleeps");
    return 0;
  });
  EXPECT_EQ(onOneCore.answer(), "sleeps");
}

}  // namespace
