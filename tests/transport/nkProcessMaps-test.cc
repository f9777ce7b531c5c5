/*
 * Checks the reading of /proc process maps that tells whether a process maps a given shared memory
 * object. Two plain tests cover the text form: a line is parsed into numbers, and its device and
 * inode are compared with an object's identity. The ProcessMaps fixture then asks about real
 * processes, either children brought into some state or the test's own process, and looks them up
 * by pid. Its tests run once per way of reading, and each look uses a new reader, so no reader's
 * state passes from one look to the next.
 */
#include "nkProcessMaps.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nkChildProcess.h"
#include "nkMappedObjects.h"
#include "nkTestName.h"

namespace {

TEST(nkProcessMaps, ReadsTheNumbersOfEveryLineForm) {
  const struct {
    const char* line;
    bool parsed;
    std::uintptr_t start, end;
    // Taken from the fourth permission letter: s is shared, p is private.
    bool shared;
    std::uint64_t offset;
    unsigned int major, minor;
    // Decimal, unlike the other numbers, which are hexadecimal. 4294967301 is 2^32 + 5, so an
    // inode kept in 32 bits would come out as 5.
    std::uint64_t inode;
  } cases[] = {
      {"7f1c2a000000-7f1c2a001000 rw-s 00000000 00:1a 1234          /dev/shm/pipe", true, 0x7f1c2a000000,
       0x7f1c2a001000, true, 0, 0, 0x1a, 1234},
      {"7f1c2a000000-7f1c2a001000 rw-s 00000000 00:1a 1234          /dev/shm/pipe (deleted)", true,
       0x7f1c2a000000, 0x7f1c2a001000, true, 0, 0, 0x1a, 1234},
      // Numbers wider than the digits the kernel pads to.
      {"00400000-00452000 r-xp 0001f000 103:10a 4294967301  /usr/bin/x", true, 0x400000, 0x452000, false, 0x1f000,
       0x103, 0x10a, 4294967301},
      {"7ffd1000-7ffd2000 rw-p 00000000 00:00 0 ", true, 0x7ffd1000, 0x7ffd2000, false, 0, 0, 0, 0},
      {"7ffd1000-7ffd2000 rw-p 00000000 00:00 0", true, 0x7ffd1000, 0x7ffd2000, false, 0, 0, 0, 0},
      {"ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]", true,
       0xffffffffff600000, 0xffffffffff601000, false, 0, 0, 0, 0},
      {"", false, 0, 0, false, 0, 0, 0, 0},
      {"garbage", false, 0, 0, false, 0, 0, 0, 0},
      {"7f-80 rw-s 00000000 00:1a", false, 0, 0, false, 0, 0, 0, 0},
      {"7f-80 rw-s 00000000 00:1a 12x", false, 0, 0, false, 0, 0, 0, 0},
      {"7f-80 rw- 00000000 00:1a 12", false, 0, 0, false, 0, 0, 0, 0},
      {"7f-80 rw-s 00000000 001a 12", false, 0, 0, false, 0, 0, 0, 0},
      {"-80 rw-s 00000000 00:1a 12", false, 0, 0, false, 0, 0, 0, 0},
      {"7f-80 rw-s", false, 0, 0, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    nkMapping mapping;
    ASSERT_EQ(nkParseMapsLine(c.line, mapping), c.parsed) << c.line;
    // A refused line promises nothing about mapping, so its numbers aren't compared.
    if (!c.parsed) continue;
    EXPECT_EQ(mapping.start, c.start) << c.line;
    EXPECT_EQ(mapping.end, c.end) << c.line;
    EXPECT_EQ(mapping.shared, c.shared) << c.line;
    EXPECT_EQ(mapping.offset, c.offset) << c.line;
    EXPECT_EQ(mapping.major, c.major) << c.line;
    EXPECT_EQ(mapping.minor, c.minor) << c.line;
    EXPECT_EQ(mapping.inode, c.inode) << c.line;
  }
}

TEST(nkProcessMaps, MatchesTheDeviceAsStatEncodesItAndTheInode) {
  const struct {
    dev_t device;
    ino_t inode;
    const char* line;
    bool matches;
  } cases[] = {
      {makedev(0, 0x1a), 1234, "1000-2000 rw-s 00000000 00:1a 1234 /dev/shm/a", true},
      {makedev(0, 0x1a), 1235, "1000-2000 rw-s 00000000 00:1a 1234 /dev/shm/a", false},
      {makedev(0, 0x1b), 1234, "1000-2000 rw-s 00000000 00:1a 1234 /dev/shm/a", false},
      {makedev(0x1a, 0), 1234, "1000-2000 rw-s 00000000 00:1a 1234 /dev/shm/a", false},
      // A minor past 255 lies in two places of st_dev's encoding.
      {makedev(0x103, 0x10a), 7, "1000-2000 rw-s 00000000 103:10a 7 /x", true},
      {makedev(0x103, 0x0a), 7, "1000-2000 rw-s 00000000 103:10a 7 /x", false},
  };
  for (const auto& c : cases) {
    nkMapping mapping;
    ASSERT_TRUE(nkParseMapsLine(c.line, mapping)) << c.line;
    // Device and inode must both agree. In the last row 0x10a and 0x0a share their low eight bits,
    // so a minor cut to a byte would match wrongly.
    EXPECT_EQ(nkMapsObject(mapping, {c.device, c.inode}), c.matches) << c.line;
  }
}

// Every behaviour holds for both ways of reading: the kernel's query and the text.
class ProcessMaps : public testing::TestWithParam<nkMapsReading> {
 protected:
  // Skips the Query runs where the kernel can't answer: a reader asked for Query that reports
  // another way after one look has fallen back. Text needs no such probe.
  void SetUp() override {
    if (GetParam() != nkMapsReading::Query) return;
    nkScopedObject probe;
    nkMapsReader reader(nkMapsReading::Query);
    reader.look(std::to_string(::getpid()), probe.identity, {});
    if (reader.reading() != nkMapsReading::Query) GTEST_SKIP() << "this kernel answers no query of its maps";
  }

  // own holds addresses inside mappings to leave out of the answer; children are looked at without
  // it.
  nkProcessMapping look(pid_t pid, const nkObjectIdentity& object, const std::vector<const void*>& own = {}) {
    nkMapsReader reader(GetParam());
    const nkProcessMapping answer = reader.look(std::to_string(pid), object, own);
    // Had the reader changed its way in mid-look, a Query run would pass on the strength of the
    // text reading.
    EXPECT_EQ(reader.reading(), GetParam());
    return answer;
  }
};

// How a child that mapped the object is left when the test looks.
enum class Left { Mapping, Stopped, Exited, Zombie };

TEST_P(ProcessMaps, AChildMapsTheObjectWhileItLivesStoppedOrNot) {
  const struct {
    Left left;
    nkProcessMapping expected;
  } cases[] = {
      {Left::Mapping, nkProcessMapping::Maps},
      {Left::Stopped, nkProcessMapping::Maps},
      {Left::Exited, nkProcessMapping::NoMapping},
      {Left::Zombie, nkProcessMapping::NoMapping},
  };
  for (const auto& c : cases) {
    const int label = static_cast<int>(c.left);
    nkScopedObject object;
    nkMapper child(object.name);
    const pid_t pid = child.pid();
    siginfo_t info{};
    switch (c.left) {
      case Left::Mapping:
        break;
      case Left::Stopped:
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        // kill only sends the signal, so wait until the child has really stopped. WNOWAIT leaves
        // the event unread, so a later wait can still collect it.
        ASSERT_EQ(::waitid(P_PID, pid, &info, WSTOPPED | WNOWAIT), 0);
        break;
      case Left::Exited:
        // End of input lets the child exit, and wait then reaps it, so the pid is gone too.
        child.finishInput("");
        EXPECT_TRUE(child.wait().exited());
        break;
      case Left::Zombie:
        // Ended but not reaped: its memory is gone while its pid stays.
        child.finishInput("");
        // WNOWAIT waits for the end without reaping; a plain wait would turn this case into
        // Exited.
        ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
        break;
    }
    EXPECT_EQ(look(pid, object.identity), c.expected) << label;
    // A stopped child can't act on the end of its input, so it has to run again before it can
    // exit.
    if (c.left == Left::Stopped) ::kill(pid, SIGCONT);
  }
}

// What a child did with the object: only a shared mapping is an end's.
TEST_P(ProcessMaps, OnlyASharedMappingCountsWhereverItLies) {
  const struct {
    const char* what;
    // As the rows use it, the third value is whether the child touches the mapping, the fourth
    // whether it is shared or private, the fifth how many other mappings it has.
    nkMapperOptions options;
    nkProcessMapping expected;
  } cases[] = {
      {"shared", {}, nkProcessMapping::Maps},
      {"shared, never touched", {true, 0, false, true, 0}, nkProcessMapping::Maps},
      {"private", {true, 0, true, false, 0}, nkProcessMapping::NoMapping},
      // Listed after a few hundred kilobytes of other mappings' lines.
      {"shared, behind 4000 other mappings", {true, 0, true, true, 4000}, nkProcessMapping::Maps},
  };
  for (const auto& c : cases) {
    nkScopedObject object;
    nkScopedObject other;
    nkMapper child(object.name, c.options);
    EXPECT_EQ(look(child.pid(), object.identity), c.expected) << c.what;
    // An object the child never mapped must not match, even among thousands of mappings.
    EXPECT_EQ(look(child.pid(), other.identity), nkProcessMapping::NoMapping) << c.what;
  }
}

// The name is no evidence: a mapping of the object removed from its name still
// counts, and the object made anew at the name is another one.
TEST_P(ProcessMaps, AnObjectIsKnownByItsInodeNotByItsName) {
  nkScopedObject object;
  nkMapper child(object.name);
  ASSERT_EQ(::shm_unlink(("/" + object.name).c_str()), 0);
  // The child's mapping keeps the first object alive, so the new one gets an inode of its own.
  const int again = ::shm_open(("/" + object.name).c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(again, 0);
  EXPECT_EQ(look(child.pid(), object.identity), nkProcessMapping::Maps);
  EXPECT_EQ(look(child.pid(), nkIdentityOf(again)), nkProcessMapping::NoMapping);
  ::close(again);
}

TEST_P(ProcessMaps, TheCallersOwnMappingsAreLeftOutAndNoOthers) {
  nkScopedObject object;
  void* first = nkMapObject(object.fd);
  void* second = nkMapObject(object.fd);
  // An address anywhere in a mapping names it; 100 bytes past the start does as well as the start
  // itself.
  const char* inside = static_cast<const char*>(first) + 100;
  EXPECT_EQ(look(::getpid(), object.identity), nkProcessMapping::Maps);
  EXPECT_EQ(look(::getpid(), object.identity, {inside}), nkProcessMapping::Maps) << "the other end in this process";
  EXPECT_EQ(look(::getpid(), object.identity, {inside, second}), nkProcessMapping::NoMapping);
  ::munmap(second, kMappedObjectSize);
  ::munmap(first, kMappedObjectSize);
  // The object's descriptor is still open here, and that alone doesn't count as a mapping.
  EXPECT_EQ(look(::getpid(), object.identity), nkProcessMapping::NoMapping);
}

// A process that made the object and holds only its descriptor does not map it: the
// maps are of mappings, and an unfinished object is told by the library's own mark.
TEST_P(ProcessMaps, AMakerStoppedBeforeItMapsMapsNothingUntilItDoes) {
  const nkScopedTestName scoped("maker");
  const std::string name = scoped.name();
  nkChildProcess maker([name](nkParentLink& parent) {
    const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0 || ::ftruncate(fd, kMappedObjectSize) != 0) return 1;
    parent.writeLine("made");
    // Blocks until the test sends a line, whatever it says, so the object stays unmapped until
    // then.
    std::string line;
    if (!parent.readLine(line)) return 1;
    nkTouch(nkMapObject(fd));
    parent.writeLine("mapped");
    // Keeps the mapping alive until the test closes the input.
    while (parent.readLine(line)) {
    }
    return 0;
  });
  ASSERT_EQ(maker.answer(), "made");
  // No wait for the stop is needed, since the child can't map before it is sent a line.
  ASSERT_EQ(::kill(maker.pid(), SIGSTOP), 0);
  const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const nkObjectIdentity object = nkIdentityOf(fd);
  ::close(fd);
  EXPECT_EQ(look(maker.pid(), object), nkProcessMapping::NoMapping);
  ASSERT_EQ(::kill(maker.pid(), SIGCONT), 0);
  // The answer comes after the child has mapped, so the next look can't come too early.
  EXPECT_EQ(maker.ask("map"), "mapped");
  EXPECT_EQ(look(maker.pid(), object), nkProcessMapping::Maps);
}

// Maps that this user may not read are unreadable, never "no mapping": a non-dumpable
// process's to anyone but root.
TEST_P(ProcessMaps, ANonDumpableProcessIsReadOnlyByRoot) {
  nkScopedObject object;
  nkMapper hidden(object.name, {false, 0, true, true, 0});
  EXPECT_EQ(look(hidden.pid(), object.identity),
            ::geteuid() == 0 ? nkProcessMapping::Maps : nkProcessMapping::Unreadable);
}

TEST_P(ProcessMaps, NoSuchProcessMapsNothing) {
  nkScopedObject object;
  nkChildProcess ended([](nkParentLink&) { return 0; });
  // Read before wait reaps the child and frees the pid.
  const pid_t gone = ended.pid();
  ended.wait();
  EXPECT_EQ(look(gone, object.identity), nkProcessMapping::NoMapping);
}

INSTANTIATE_TEST_SUITE_P(Reading, ProcessMaps, testing::Values(nkMapsReading::Query, nkMapsReading::Text),
                         [](const testing::TestParamInfo<nkMapsReading>& info) {
                           return info.param == nkMapsReading::Query ? "Query" : "Text";
                         });

}  // namespace
