/*
 * Drives the module's one registered object through loading, opening, failing, closing and
 * unloading, and checks what each step leaves behind. The tests reach the object through the
 * interface registry, look at its pipe through the probe, and count the shared objects under the
 * pipe's name to see what other processes would find. Another process stands in where a second
 * host or a peer must outlive or compete with the module's end. The layout tests pin the order of
 * the virtual functions, which a caller built separately depends on.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <boost/interprocess/ipc/message_queue.hpp>

#include "nkInterfaces.h"
#include "nkModuleHarness.h"
#include "nkPipeEndsTable.h"
#include "nkPipeObjects.h"
#include "nkPlantedControlBlock.h"
#include "nkTestName.h"

namespace bip = boost::interprocess;
using Probe = nkMessagePipeInterfaceImplProbe;

namespace {

class nkMessagePipeInterfaceImplTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests use object without
  // checking it again.
  void SetUp() override {
    ASSERT_TRUE(module.loaded()) << module.error();
    object = module.object();
    ASSERT_NE(object, nullptr);
  }

  // Members are destroyed in reverse order: the module goes first, while the pipe's name still
  // exists.
  const nkScopedTestName pipe{"nkModuleTest"};
  const std::string& name = pipe;
  nkLoadedModule module;
  // Belongs to the module and must not be used after module.unload().
  nkMessagePipeInterface* object = nullptr;
};

constexpr char kRenderedImageLine[] = "nkMessagePipeInterfaceImpl::renderedImage\n";

// The registry may already hold other objects, so the counts are compared with the one taken
// before loading.
TEST(nkMessagePipeModuleLoading, LoadingRegistersTheOneObjectAndUnloadingForgetsIt) {
  const std::size_t before = nkInterfaces::count();
  ASSERT_EQ(nkInterfaces::find<nkMessagePipeInterface>(), nullptr);
  {
    nkLoadedModule module;
    ASSERT_TRUE(module.loaded()) << module.error();
    EXPECT_EQ(nkInterfaces::count(), before + 1);
    EXPECT_NE(module.object(), nullptr);
    module.unload();
    EXPECT_EQ(nkInterfaces::count(), before);
    EXPECT_EQ(module.object(), nullptr);
  }
}

// The first module goes out of scope with its pipe still open; the second must start with no pipe
// and an empty image buffer, so nothing carries over from one load to the next.
TEST(nkMessagePipeModuleLoading, ReloadingRegistersAFreshObjectWithoutAPipe) {
  const nkScopedTestName pipe{"nkModuleTest"};
  const std::string& name = pipe;
  {
    nkLoadedModule module;
    ASSERT_TRUE(module.loaded()) << module.error();
    ASSERT_TRUE(module.object()->open(name, true));
  }
  nkLoadedModule module;
  ASSERT_TRUE(module.loaded()) << module.error();
  ASSERT_NE(module.object(), nullptr);
  EXPECT_EQ(Probe::pipe(*module.object()), nullptr);
  EXPECT_TRUE(Probe::imageBuffer(*module.object()).empty());
}

// The type is compared with the test's own typeid of the interface, not of the implementation,
// because the interface type is what a lookup asks for.
TEST_F(nkMessagePipeInterfaceImplTest, IdentifiesAsTheInterfaceTypeBeforeAndAfterOpenAndClose) {
  const std::type_index expectedType(typeid(nkMessagePipeInterface));
  const char* expectedName = typeid(nkMessagePipeInterface).name();
  auto check = [&](const char* state) {
    SCOPED_TRACE(state);
    EXPECT_EQ(object->interfaceType(), expectedType);
    EXPECT_STREQ(object->interfaceName(), expectedName);
  };
  check("loaded");
  ASSERT_TRUE(object->open(name, true));
  check("open");
  object->close();
  check("closed");
  static_assert(noexcept(object->interfaceName()));
}

// Itanium ABI: a pointer to a virtual member holds 1 + the slot's byte offset.
template <class Member>
std::ptrdiff_t slotOf(Member member) {
  struct {
    std::uintptr_t pointer;
    std::ptrdiff_t adjustment;
  } raw;
  static_assert(sizeof(Member) == sizeof(raw));
  std::memcpy(&raw, &member, sizeof raw);
  // Offsets are multiples of the pointer size, so the low bit is free to mark a virtual member; a
  // plain function's address would fail here.
  EXPECT_EQ(raw.pointer & 1, 1u) << "not a virtual member";
  // With 8-byte pointers, slot 3 lies at offset 24 and is held as 25: (25 - 1) / 8 = 3.
  return static_cast<std::ptrdiff_t>((raw.pointer - 1) / sizeof(void*));
}

// Names onInitialize through a derived class, which is how C++ lets a pointer to a protected
// member be formed.
struct nkSlotReader : nkMessagePipeInterface {
  static std::ptrdiff_t onInitializeSlot() { return slotOf(&nkSlotReader::onInitialize); }
};

// Calls through the interface pick a function by its slot number, so inserting or reordering a
// virtual function would make an already built caller run the wrong one. A virtual destructor
// would also take slots of its own and shift those declared after it.
TEST(nkMessagePipeInterfaceLayout, VirtualSlotsFollowTheHostOrderWithoutADestructor) {
  EXPECT_EQ(slotOf(&nkMessagePipeInterface::interfaceType), 0);
  EXPECT_EQ(slotOf(&nkMessagePipeInterface::interfaceName), 1);
  EXPECT_EQ(nkSlotReader::onInitializeSlot(), 2);
  EXPECT_EQ(slotOf(&nkMessagePipeInterface::open), 3);
  EXPECT_EQ(slotOf(&nkMessagePipeInterface::close), 4);
  EXPECT_EQ(slotOf(&nkMessagePipeInterface::update), 5);
  EXPECT_EQ(slotOf(&nkMessagePipeInterface::renderedImage), 6);
  static_assert(!std::has_virtual_destructor_v<nkInterfaceObject>);
  static_assert(!std::has_virtual_destructor_v<nkMessagePipeInterfaceImpl>);
  static_assert(std::is_base_of_v<nkInterface<nkMessagePipeInterface>, nkMessagePipeInterface>);
}

struct NamingCase {
  const char* label;
  std::string name;
  bool exact;
  std::string expected;  // "<pid>" stands for the process id's 8 digits
};

// A name that is not exact gets an underscore and the process id appended, even when it is empty;
// an exact name is used unchanged. Each case closes its pipe and expects its objects gone before
// the next one opens.
TEST_F(nkMessagePipeInterfaceImplTest, OpenNamesThePipeAfterTheProcessIdUnlessExact) {
  const std::string exactName = name + "-exact";
  const auto exactCleanup = nkScopedTestName::exactly(exactName);
  const auto sceneCleanup = nkScopedTestName::exactly("scene_" + processIdDigits());
  const auto emptyCleanup = nkScopedTestName::exactly("_" + processIdDigits());
  const NamingCase cases[] = {
      {"scene", "scene", false, "scene_<pid>"},
      {"exact", exactName, true, exactName},
      {"empty name", "", false, "_<pid>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string expected = c.expected;
    // The placeholder is 5 characters long; the exact case has none and stays as it is.
    if (const auto at = expected.find("<pid>"); at != std::string::npos) expected.replace(at, 5, processIdDigits());
    ASSERT_TRUE(object->open(c.name, c.exact));
    const nkMessagePipe* pipe = Probe::pipe(*object);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->name(), expected);
    EXPECT_EQ(sharedObjectCount(expected), 3);
    if (!c.exact) {
      // The last 9 characters are the underscore and 8 digits; the search below starts at 1 to
      // skip the underscore.
      const std::string suffix = pipe->name().substr(pipe->name().size() - 9);
      EXPECT_EQ(suffix[0], '_');
      EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef", 1), std::string::npos) << suffix;
    }
    object->close();
    EXPECT_EQ(sharedObjectCount(expected), 0);
  }
}

// Opening again without a close replaces the end. With no peer to keep the old objects in use,
// they are made anew, and the host is again on the primary side.
TEST_F(nkMessagePipeInterfaceImplTest, ReopeningANameWithoutPeerRecreatesTheObjectsOnThePrimarySide) {
  ASSERT_TRUE(object->open(name, true));
  ASSERT_FALSE(Probe::pipe(*object)->isSecondarySide());
  {
    // A chunk left in the host's receive queue marks the first objects.
    bip::message_queue receiveQueue(bip::open_only, nkPipeObjectsOf(name).firstQueue.c_str());
    const std::uint8_t marker[kQueueMessageSize] = {};
    receiveQueue.send(marker, sizeof marker, 0);
    ASSERT_EQ(receiveQueue.get_num_msg(), 1u);
  }
  const nkMessagePipe* first = Probe::pipe(*object);
  ASSERT_TRUE(object->open(name, true));
  EXPECT_NE(Probe::pipe(*object), first);
  EXPECT_FALSE(Probe::pipe(*object)->isSecondarySide());
  // The marker would still be waiting if the old queue had been reused.
  EXPECT_EQ(waitingChunks(nkPipeObjectsOf(name).firstQueue), 0u);
  EXPECT_EQ(sharedObjectCount(name), 3);
}

// Close and update must both accept an object that has no pipe, before the first open as well as
// after a close.
TEST_F(nkMessagePipeInterfaceImplTest, CloseRemovesTheLastEndAndRepeatedCloseAndUpdateDoNothing) {
  object->close();
  object->update();
  EXPECT_EQ(Probe::pipe(*object), nullptr);
  ASSERT_TRUE(object->open(name, true));
  ASSERT_EQ(sharedObjectCount(name), 3);
  object->close();
  EXPECT_EQ(Probe::pipe(*object), nullptr);
  EXPECT_EQ(sharedObjectCount(name), 0);
  object->close();
  object->update();
  EXPECT_EQ(Probe::pipe(*object), nullptr);
  EXPECT_EQ(sharedObjectCount(name), 0);
}

// A failed open leaves a pipe object that is not open, unlike close, which leaves none. Update
// must pass over it without replacing it.
TEST_F(nkMessagePipeInterfaceImplTest, FailedOpenKeepsTheClosedPipeAndUpdateLeavesIt) {
  ::testing::internal::CaptureStderr();
  const bool opened = object->open("no/such/dir", true);
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(opened);
  // rfind from position 0 matches only at the start, so this asks for the prefix.
  EXPECT_EQ(diagnostics.rfind("shared memory error: ", 0), 0u) << diagnostics;
  const nkMessagePipe* pipe = Probe::pipe(*object);
  ASSERT_NE(pipe, nullptr);
  EXPECT_FALSE(pipe->isOpen());
  object->update();
  EXPECT_EQ(Probe::pipe(*object), pipe);
  // The next open replaces the failed end.
  ASSERT_TRUE(object->open(name, true));
  EXPECT_TRUE(Probe::pipe(*object)->isOpen());
}

// What an open did is a value the host reads; a failure is also one report line, in
// the sink the host chose (stderr when it chose none).
TEST_F(nkMessagePipeInterfaceImplTest, OpenTellsWhatItDidAndReportsAFailureThroughTheSink) {
  using Kind = nkMessagePipeInterface::OpenOutcome::Kind;
  std::vector<std::string> lines;
  object->setReportSink([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(object->lastOpen().kind, Kind::None);

  // Takes the pipe as host in another process and holds it until its input ends; leaving the
  // function then destroys the end.
  nkChildProcess otherHost([this](nkParentLink& link) {
    nkMessagePipe end(name, nkPipeRole::Host);
    end.attach();
    link.writeLine("open");
    for (std::string line; link.readLine(line);) {
    }
    return 0;
  });
  // Wait until the other host is attached, or the open below could win the name.
  ASSERT_EQ(otherHost.answer(), "open");
  const nkScopedTestName otherBuild("otherbuild");
  // A control block one version ahead of ours, which an open must recognise and refuse.
  nkPlantControlBlock(otherBuild, nkPipeEndsTable::kVersion + 1, sizeof(nkPipeEndsTable));
  const struct {
    const char* what;
    std::string pipeName;
    Kind kind;
    std::string reasonHas;
  } cases[] = {
      {"another host", name, Kind::AnotherHost, "another host has pipe"},
      {"a name that cannot be an object", "no/such/dir", Kind::Failed, "no/such/dir"},
      {"objects of another build", otherBuild, Kind::OtherVersion,
       "is of version " + std::to_string(nkPipeEndsTable::kVersion + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    EXPECT_FALSE(object->open(c.pipeName, true));
    const auto outcome = object->lastOpen();
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_NE(outcome.reason.find(c.reasonHas), std::string::npos) << outcome.reason;
    // Comparing the whole vector also catches a second report of the same failure.
    EXPECT_EQ(lines, std::vector<std::string>{"shared memory error: " + outcome.reason});
  }
  // Ending the input ends the child's read loop. Its exit must be awaited, since the name can be
  // opened only once the other host has let go of it.
  otherHost.finishInput("");
  otherHost.wait();

  lines.clear();
  ASSERT_TRUE(object->open(name, true));
  EXPECT_EQ(object->lastOpen().kind, Kind::Opened);
  EXPECT_EQ(object->lastOpen().reason, "");
  EXPECT_TRUE(lines.empty());
  // The sink refers to the local lines, while the module lives until the fixture is destroyed;
  // clear it so that no later report reaches a dead vector.
  object->setReportSink({});
}

// The five calls cover no pipe, an open pipe twice, a pipe whose open failed, and a closed one.
TEST_F(nkMessagePipeInterfaceImplTest, RenderedImageWritesOneLinePerCallInEveryState) {
  ::testing::internal::CaptureStdout();
  object->renderedImage();
  ASSERT_TRUE(object->open(name, true));
  object->renderedImage();
  object->renderedImage();
  ::testing::internal::CaptureStderr();
  // Fails on purpose, to put the object in the failed state; stderr is captured to keep the
  // diagnostic out of the test's output.
  object->open("no/such/dir", true);
  ::testing::internal::GetCapturedStderr();
  object->renderedImage();
  object->close();
  object->renderedImage();
  const std::string output = ::testing::internal::GetCapturedStdout();
  std::string expected;
  for (int call = 0; call < 5; ++call) expected += kRenderedImageLine;
  EXPECT_EQ(output, expected);
  EXPECT_EQ(Probe::pipe(*object), nullptr);
}

// There is no close before the unload: unloading alone must close the end and, as it is the last
// one, remove the objects.
TEST_F(nkMessagePipeInterfaceImplTest, UnloadingClosesTheLastEndAndRemovesTheSharedObjects) {
  ASSERT_TRUE(object->open(name, true));
  ASSERT_EQ(sharedObjectCount(name), 3);
  module.unload();
  EXPECT_EQ(sharedObjectCount(name), 0);
  EXPECT_THROW(bip::message_queue(bip::open_only, nkPipeObjectsOf(name).firstQueue.c_str()), bip::interprocess_exception);
}

// The last end to go removes the objects, whichever side it is on. The host leaves first here, so
// all three must survive until the peer's process closes its end.
TEST(nkMessagePipeModuleUnloading, UnloadingWithAPeerAttachedLeavesTheObjectsUntilThePeerCloses) {
  const nkScopedTestName pipe{"nkModuleTest"};
  const std::string& name = pipe;
  // Started before the module is loaded, so that the child process inherits nothing of the host's
  // end.
  nkRemoteEnd peer(name);
  nkLoadedModule module;
  ASSERT_TRUE(module.loaded()) << module.error();
  ASSERT_TRUE(module.object()->open(name, true));
  ASSERT_TRUE(peer.open());
  module.unload();
  EXPECT_EQ(sharedObjectCount(name), 3);
  EXPECT_EQ(peer.finish(), 0);
  EXPECT_EQ(sharedObjectCount(name), 0);
}

}  // namespace
