// Where frame segments live and who may take their names: top-level shared objects
// under random names, which a planted object cannot block, and leftovers of dead
// makers removed without touching anything that is not a dead segment of this user's.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "nkChildProcess.h"
#include "nkFrameSegment.h"
#include "nkHeldSegments.h"
#include "nkPipeObjects.h"
#include "nkPlantedSegment.h"
#include "nkPrivateSharedMemory.h"
#include "nkTestName.h"

namespace {

// Owner of the stranger's segment in the leftovers test; it must differ from the user running the
// tests, or that segment would rightly be removed.
constexpr uid_t kNobody = 65534;

// True for the prefix followed by exactly 16 lowercase hexadecimal digits, a 64-bit id at full
// width: an id of 0x2a passes only with its fourteen leading zeros.
bool isSegmentName(const std::string& name) {
  const std::string prefix = kFrameSegmentPrefix;
  return name.size() == prefix.size() + 16 && name.compare(0, prefix.size(), prefix) == 0 &&
         name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

TEST(FrameSegment, EachHostMakesATopLevelOwnerOnlyObjectUnderANameOfItsOwn) {
  nkChildProcess other = nkSegmentMaker();
  // The answer is the other maker's segment name, so once it is read that segment exists; the
  // maker stays alive for the look at what it holds.
  const std::string otherName = other.answer();
  const nkFrameSegment segment = nkFrameSegment::create(16, 8, 3);
  const std::string name = nkFrameSegment::nameFor(segment.header().id);
  EXPECT_TRUE(isSegmentName(name)) << name;
  EXPECT_TRUE(isSegmentName(otherName)) << otherName;
  EXPECT_NE(name, otherName);
  EXPECT_EQ(nkSegmentsHeldBy(::getpid()), std::vector<std::string>{name});
  EXPECT_EQ(nkSegmentsHeldBy(other.pid()), std::vector<std::string>{otherName});
  struct stat status;
  // lstat does not follow links, so a symbolic link at the name would show as itself and fail the
  // regular-file check.
  ASSERT_EQ(::lstat((std::string(kSharedMemoryDirectory) + "/" + name).c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), segment.header().totalBytes);
}

// A host that forks (to run a program, say) must not lose its segment when the child's
// copy goes.
TEST(FrameSegment, AForkedChildsCopyLeavesTheSegmentToItsMaker) {
  nkFrameSegment segment = nkFrameSegment::create(16, 8, 3);
  const std::string name = nkFrameSegment::nameFor(segment.header().id);
  nkChildProcess child([&segment](nkParentLink&) {
    // After the fork the captured reference means the child's own copy of the object, so the move
    // empties nothing in the parent. The copy's destructor runs as the lambda returns, which is
    // the moment a careless release would unlink the maker's name.
    nkFrameSegment copy = std::move(segment);
    return 0;
  });
  EXPECT_TRUE(child.wait().exited());
  EXPECT_TRUE(nkSharedObjectExists(name));
  // Assigning an empty segment releases the maker's own. The name must go now, which shows that it
  // outlived the child by ownership and not because releases leave names behind.
  segment = nkFrameSegment();
  EXPECT_FALSE(nkSharedObjectExists(name));
}

// In a /dev/shm of its own the segment is the one thing a host makes there.
TEST(FrameSegment, IsMadeWithoutAnyDirectory) {
  // The verdict comes back as text: empty when the listing is exactly the one segment, the names
  // found when it is not, and starting with "skip " when the private directory could not be had.
  const std::string outcome = nkInPrivateSharedMemory("1m", [] {
    const nkFrameSegment segment = nkFrameSegment::create(16, 8, 3);
    const std::vector<std::string> expected{nkFrameSegment::nameFor(segment.header().id)};
    const std::vector<std::string> listed = nkSharedObjectNames();
    if (listed == expected) return std::string();
    std::string text = "listed:";
    for (const std::string& name : listed) text += " " + name;
    return text;
  });
  if (outcome.rfind("skip ", 0) == 0) GTEST_SKIP() << "no mount namespace for a /dev/shm of the test's own: " << outcome;
  EXPECT_EQ(outcome, "");
}

// Device and inode tell whether the same file still stands at a name, and the other three whether
// it was altered in place. Contents are not compared.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  mode_t mode;
  uid_t owner;
  off_t size;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && mode == other.mode && owner == other.owner &&
           size == other.size;
  }
};

FileIdentity identityOf(const std::string& name) {
  // Zeroed first, since EXPECT_EQ records a failed lstat but lets the function go on to return
  // these fields.
  struct stat status {};
  EXPECT_EQ(::lstat((std::string(kSharedMemoryDirectory) + "/" + name).c_str(), &status), 0) << name;
  return {status.st_dev, status.st_ino, status.st_mode, status.st_uid, status.st_size};
}

class HostDrawingAPlantedName : public ::testing::TestWithParam<nkSegmentSpoiling> {};

// The scripted draws stand in for the random source: the first hits the planted name, the second
// is free. So one collision and one success make exactly two draws, and a third would throw from
// draws.at.
TEST_P(HostDrawingAPlantedName, DrawsAnotherAndLeavesTheObjectAlone) {
  const nkSegmentSpoiling& spoiling = GetParam();
  if (spoiling.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root to make an object of another user";
  const std::uint64_t planted = nkRandom64();
  const std::uint64_t fresh = nkRandom64();
  nkPlantSegment(planted, spoiling);
  // Takes over the planted object's removal, and is declared before the segment, so it goes after
  // it.
  const auto plant = nkScopedTestName::exactly(nkFrameSegment::nameFor(planted));
  const FileIdentity before = identityOf(plant.name());
  const std::vector<std::uint64_t> draws{planted, fresh};
  std::size_t drawn = 0;
  const nkFrameSegment segment = nkFrameSegment::create(16, 8, 3, [&] { return draws.at(drawn++); });
  EXPECT_EQ(drawn, 2u);
  EXPECT_EQ(segment.header().id, fresh);
  // The planted object must not be counted as this process's segment either, though its name has
  // the shape of one.
  EXPECT_EQ(nkSegmentsHeldBy(::getpid()), std::vector<std::string>{nkFrameSegment::nameFor(fresh)});
  EXPECT_TRUE(identityOf(plant.name()) == before) << "the planted object was changed";
}

INSTANTIATE_TEST_SUITE_P(EveryKind, HostDrawingAPlantedName, ::testing::ValuesIn(kSegmentSpoilings),
                         [](const auto& info) { return nkSpoilingTestName(info.param); });

TEST(FrameSegment, GivesUpWithAClearErrorWhenEveryNameDrawnIsTaken) {
  const std::uint64_t planted = nkRandom64();
  // This test has no skip for missing root, so the kind at this index must be one that any user
  // can plant.
  nkPlantSegment(planted, kSegmentSpoilings[1]);
  const auto plant = nkScopedTestName::exactly(nkFrameSegment::nameFor(planted));
  int drawn = 0;
  try {
    // Returns the same taken id at each call, so that no draw can succeed and the count shows
    // where create stops trying.
    nkFrameSegment::create(16, 8, 3, [&] {
      ++drawn;
      return planted;
    });
    ADD_FAILURE() << "a segment was made at a taken name";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists);
    EXPECT_NE(std::string(error.what()).find("every one of the " + std::to_string(kFrameSegmentNameDraws) +
                                             " names drawn is taken"),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(drawn, kFrameSegmentNameDraws);
  // A create that gave up must leave no segment behind in this process.
  EXPECT_EQ(nkSegmentsHeldBy(::getpid()), std::vector<std::string>{});
}

// The next host removes what a SIGKILLed one left, and nothing else: not a live
// host's segment, not another user's dead one, not objects of a segment's name that
// are no segment, not a symbolic link to the leftover.
TEST(FrameSegmentLeftovers, OnlyDeadSegmentsOfThisUserAreRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a /dev/shm of the test's own and another user's segment";
  const std::string outcome = nkInPrivateSharedMemory("16m", [] {
    std::vector<std::string> kept;
    // Stays alive until the lambda returns, so its segment has a living maker while the next host
    // looks for leftovers.
    nkChildProcess live = nkSegmentMaker();
    kept.push_back(live.answer());
    nkChildProcess stranger = nkSegmentMaker(kNobody);
    kept.push_back(stranger.answer());
    // Its segment is now as dead as the leftover below, and differs from it by its owner.
    stranger.kill(SIGKILL);
    for (const nkSegmentSpoiling& spoiling : kSegmentSpoilings) {
      const std::uint64_t id = nkRandom64();
      nkPlantSegment(id, spoiling);
      kept.push_back(nkFrameSegment::nameFor(id));
    }
    nkChildProcess killed = nkSegmentMaker();
    // Reading the name before the kill makes sure that the segment was there to be left behind.
    const std::string leftover = killed.answer();
    killed.kill(SIGKILL);
    // The link has a well-formed segment name and leads to a truly dead segment, so a check that
    // followed links would take it for a leftover.
    const std::string link = nkFrameSegment::nameFor(nkRandom64());
    const std::string directory = std::string(kSharedMemoryDirectory) + "/";
    if (::symlink((directory + leftover).c_str(), (directory + link).c_str()) != 0) return std::string("symlink");
    kept.push_back(link);

    // Making a segment is what sets off the removal under test. It stays in scope through the
    // listing, so its own name belongs to the kept ones.
    const nkFrameSegment next = nkFrameSegment::create(16, 8, 3);
    kept.push_back(nkFrameSegment::nameFor(next.header().id));
    std::sort(kept.begin(), kept.end());
    const std::vector<std::string> listed = nkSharedObjectNames();
    // Equality catches both mistakes: the leftover is not in the kept list, so it fails the test
    // if it is still there, and so does any kept name that is gone. The comparison goes by
    // position, hence the sort.
    if (listed == kept) return std::string();
    std::string text = "leftover " + leftover + "; listed:";
    for (const std::string& name : listed) text += " " + name;
    return text;
  });
  if (outcome.rfind("skip ", 0) == 0) GTEST_SKIP() << "no mount namespace for a /dev/shm of the test's own: " << outcome;
  EXPECT_EQ(outcome, "");
}

}  // namespace
