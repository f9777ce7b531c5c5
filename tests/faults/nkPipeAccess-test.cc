// No other local user may read or drive a pipe, nor plant what its owner's ends would
// use: its shared objects are 0600, and its liveness lies in locks on the control
// block's own file. Run as root, the test forks children that drop to other user ids
// and try every way in.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nkFaultFixture.h"
#include "nkMessagePipe.h"
#include "nkPipeObjects.h"
#include "nkPipeProtocol.h"
#include <nkpipe/nkPeerClient.h>

using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;

namespace bip = boost::interprocess;

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;

// One attempt and what came of it: 0 for success, else the errno it failed with.
using Probe = std::function<int()>;

int errnoOf(int result) { return result < 0 ? errno : 0; }

int shmOpenProbe(const std::string& name, int flags) {
  const int fd = ::shm_open(("/" + name).c_str(), flags, 0);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// The library reports a refused open as an exception carrying the errno.
template <class Open>
int libraryProbe(Open open) {
  try {
    open();
    return 0;
  } catch (const bip::interprocess_exception& error) {
    return error.get_native_error() != 0 ? error.get_native_error() : -1;
  }
}

// What `action` writes on the standard error stream.
std::string errorLineOf(const std::function<void()>& action) {
  const int capture = ::memfd_create("stderr", 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(capture, STDERR_FILENO);
  action();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  char bytes[512];
  ::lseek(capture, 0, SEEK_SET);
  for (ssize_t got; (got = ::read(capture, bytes, sizeof bytes)) > 0;) text.append(bytes, got);
  ::close(capture);
  return text;
}

bool dropTo(uid_t user) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0 && ::geteuid() == user &&
         ::setuid(0) != 0;
}

// Runs the probes in a child that has dropped to `user`: each one's result by label,
// or nothing when the child could not drop its privileges.
std::map<std::string, int> probeAs(uid_t user, const std::vector<std::pair<std::string, Probe>>& probes) {
  nkChildProcess prober([&](nkParentLink& parent) {
    if (!dropTo(user)) return 3;
    for (const auto& [label, probe] : probes) parent.writeLine(label + " " + std::to_string(probe()));
    return 0;
  });
  const std::string report = prober.remainingOutput();
  std::map<std::string, int> outcomes;
  if (prober.wait().exitCode() != 0) return outcomes;
  std::size_t at = 0;
  for (std::size_t end; (end = report.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = report.substr(at, end - at);
    const std::size_t blank = line.rfind(' ');
    outcomes[line.substr(0, blank)] = std::stoi(line.substr(blank + 1));
  }
  return outcomes;
}

class nkPipeAccess : public nkPeerFaultTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start processes of other users";
    nkPeerFaultTest::SetUp();
  }

  const nkPipeObjectNames objects = nkPipeObjectsOf(name);
};

TEST_F(nkPipeAccess, AnotherUserCanNeitherOpenNorReadNorRemoveNorJoinThePipe) {
  openHost();
  std::vector<std::pair<std::string, Probe>> probes;
  std::map<std::string, int> expected;
  const std::pair<std::string, std::string> shownObjects[] = {
      {objects.controlBlock, "control block"}, {objects.firstQueue, "first queue"}, {objects.secondQueue, "second queue"}};
  for (const auto& shownObject : shownObjects) {
    // Named copies, since C++17 lambdas cannot capture structured bindings.
    const std::string& object = shownObject.first;
    const std::string& shown = shownObject.second;
    probes.emplace_back("shm_open " + shown + " O_RDONLY", [object] { return shmOpenProbe(object, O_RDONLY); });
    probes.emplace_back("shm_open " + shown + " O_RDWR", [object] { return shmOpenProbe(object, O_RDWR); });
    probes.emplace_back("shared_memory_object open_only read_only " + shown, [object] {
      return libraryProbe([&] { bip::shared_memory_object(bip::open_only, object.c_str(), bip::read_only); });
    });
    probes.emplace_back("shared_memory_object open_only read_write " + shown, [object] {
      return libraryProbe([&] { bip::shared_memory_object(bip::open_only, object.c_str(), bip::read_write); });
    });
    probes.emplace_back("shm_unlink " + shown, [object] { return errnoOf(::shm_unlink(("/" + object).c_str())); });
  }
  // /dev/shm is sticky, so only an object's owner may remove it; the C library reports
  // that refusal as EACCES too.
  for (const auto& entry : probes) expected[entry.first] = EACCES;

  const auto add = [&](const std::string& label, int error, Probe probe) {
    probes.emplace_back(label, std::move(probe));
    expected[label] = error;
  };
  add("managed_shared_memory open_only N", EACCES, [this] {
    return libraryProbe([&] { bip::managed_shared_memory(bip::open_only, name.c_str()); });
  });
  add("managed_shared_memory open_read_only N", EACCES, [this] {
    return libraryProbe([&] { bip::managed_shared_memory(bip::open_read_only, name.c_str()); });
  });
  add("message_queue open_only first queue", EACCES, [this] {
    return libraryProbe([&] { bip::message_queue(bip::open_only, objects.firstQueue.c_str()); });
  });
  add("message_queue open_only second queue", EACCES, [this] {
    return libraryProbe([&] { bip::message_queue(bip::open_only, objects.secondQueue.c_str()); });
  });
  // A pipe end of its own fails on the control block, which it may not open, and
  // says why, naming the object; it writes nothing itself.
  add("nkMessagePipe open", EACCES, [this] {
    nkMessagePipe end(name);
    bool opened = true;
    const std::string written = errorLineOf([&] { opened = end.open(); });
    const auto& failure = end.openFailure();
    return !opened && written.empty() && failure && failure->code() == std::errc::permission_denied &&
                   failure->what() == "shared object " + name + " belongs to another user: " + std::strerror(EACCES)
               ? EACCES
               : -1;
  });
  // A peer of its own cannot see the pipe: no host, as it sees it.
  add("nkPeerClient attach", ENOENT, [this] {
    try {
      nkPeerClient client(name);
      return 0;
    } catch (const nkPeerError& error) {
      return error.kind() == nkPeerError::Kind::NoHost ? ENOENT : -1;
    }
  });

  // Each way in works for the owner, so each refusal below is the permissions' doing.
  for (const auto& [label, probe] : probes) {
    if (label.rfind("shm_unlink", 0) == 0 || label.rfind("nk", 0) == 0) continue;
    EXPECT_EQ(probe(), 0) << label << ", as the owner";
  }

  const std::map<std::string, int> outcomes = probeAs(kNobody, probes);
  ASSERT_FALSE(outcomes.empty()) << "the child could not drop to user " << kNobody;
  for (const auto& [label, error] : expected) {
    const auto found = outcomes.find(label);
    ASSERT_NE(found, outcomes.end()) << label;
    EXPECT_EQ(found->second, error) << label << ": " << std::strerror(found->second) << ", expected "
                                    << std::strerror(error);
  }
  EXPECT_EQ(sharedObjectCount(name), 3);
  expectNewPeerIsAnswered();
}

bip::permissions everyone() {
  bip::permissions permissions;
  permissions.set_unrestricted();
  return permissions;
}

// Another user may make the objects of a name first, open to all. An end of this
// user must then not join them: whatever it sent would be theirs to read.
TEST_F(nkPipeAccess, ObjectsPlantedByAnotherUserAreNotJoined) {
  const auto planted = probeAs(kNobody, {{"plant", [this] {
                                            bip::managed_shared_memory block(bip::create_only, name.c_str(),
                                                                             kControlBlockSize, nullptr, everyone());
                                            block.construct<std::uint64_t>("id")(0);
                                            block.construct<std::uint32_t>("ref")(0);
                                            block.construct<bip::interprocess_mutex>("mutex")();
                                            for (const std::string* queue : {&objects.firstQueue, &objects.secondQueue})
                                              bip::message_queue(bip::create_only, queue->c_str(),
                                                                 kQueueDepth, kQueueMessageSize, everyone());
                                            return 0;
                                          }}});
  ASSERT_EQ(planted.at("plant"), 0);

  const auto victim = probeAs(kOtherUser, {{"open", [this] {
                                              nkMessagePipe end(name);
                                              if (!end.open()) return 0;
                                              nkPipeMessage message(kPythonKey, "secret = 1");
                                              end.send(message, 1000);
                                              return 1;
                                            }}});
  ASSERT_EQ(victim.count("open"), 1u);
  EXPECT_EQ(victim.at("open"), 0) << "an end of user " << kOtherUser << " joined objects of user " << kNobody;

  const auto reader = probeAs(kNobody, {{"read", [this] {
                                           int taken = 0;
                                           for (const std::string* name : {&objects.firstQueue, &objects.secondQueue}) {
                                             bip::message_queue queue(bip::open_only, name->c_str());
                                             taken += static_cast<int>(queue.get_num_msg());
                                           }
                                           return taken;
                                         }}});
  EXPECT_EQ(reader.at("read"), 0) << "chunks of user " << kOtherUser << " wait where user " << kNobody
                                  << " reads them";
}

// A planted object is refused before the library maps it: a crafted segment header
// never reaches the library's parser, so the open fails at once instead of hanging
// or crashing in it.
TEST_F(nkPipeAccess, CraftedObjectOfAnotherUserIsRefusedBeforeItIsMapped) {
  const auto planted = probeAs(kNobody, {{"plant", [this] {
                                            const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
                                            if (fd < 0) return errno;
                                            ::fchmod(fd, 0666);
                                            const std::string garbage(kControlBlockSize, '\xa5');
                                            const bool written = ::write(fd, garbage.data(), garbage.size()) ==
                                                                 static_cast<ssize_t>(garbage.size());
                                            ::close(fd);
                                            return written ? 0 : EIO;
                                          }}});
  ASSERT_EQ(planted.at("plant"), 0);

  const auto victim = probeAs(kOtherUser, {{"open", [this] {
                                              nkMessagePipe end(name);
                                              bool opened = true;
                                              const std::string written = errorLineOf([&] { opened = end.open(); });
                                              const auto& failure = end.openFailure();
                                              return !opened && written.empty() && failure &&
                                                             std::string(failure->what()).find("belongs to another user") !=
                                                                 std::string::npos
                                                         ? 0
                                                         : 1;
                                            }}});
  ASSERT_EQ(victim.count("open"), 1u);
  EXPECT_EQ(victim.at("open"), 0) << "an end of user " << kOtherUser << " did not refuse the crafted object";
}

// A FIFO of another user at a queue's name would block an open in shm_open for ever,
// and any file of another user there is not the pipe's: the victim's host refuses it
// at once, naming it, removes what its own open made and leaves the FIFO alone.
TEST_F(nkPipeAccess, FifoPlantedByAnotherUserIsRefusedWithoutWaiting) {
  const std::string fifo = "/dev/shm/" + objects.firstQueue;
  const auto planted = probeAs(kNobody, {{"plant", [&] { return errnoOf(::mkfifo(fifo.c_str(), 0666)); }}});
  ASSERT_EQ(planted.at("plant"), 0);
  ::chmod(fifo.c_str(), 0666);

  const std::string errors = errorLineOf([&] { EXPECT_FALSE(host->open(name, true)); });
  EXPECT_EQ(errors, "shared memory error: shared object " + objects.firstQueue + " is not a regular file: " +
                        std::strerror(EINVAL) + "\n");
  struct stat status;
  ASSERT_EQ(::lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(sharedObjectCount(name), 1) << "the refused open left its control block";
  try {
    nkPeerClient client(name, std::chrono::milliseconds(1000));
    ADD_FAILURE() << "a peer attached";
  } catch (const nkPeerError& error) {
    EXPECT_EQ(error.kind(), nkPeerError::Kind::NoHost) << error.what();
  }
  ::unlink(fifo.c_str());
}

}  // namespace
