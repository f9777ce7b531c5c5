/*
 * Makes small shared memory objects and child processes that map them, so that a test can ask who
 * maps what. The test process creates an object and keeps its descriptor; a child opens the same
 * object by name, maps it and reports back. The child's constructor returns only after that
 * report, so the mapping is already there to inspect.
 */
#include "nkMappedObjects.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "nkDeadRunObjects.h"
#include "nkTestName.h"

namespace {

// nkTestName makes it <prefix>_<pid>_<test>.
constexpr char kNamePrefix[] = "maps";

}  // namespace

nkScopedObject::nkScopedObject(mode_t mode) {
  // A run killed before its objects went leaves them to the next run's first object.
  static const bool leftoversSwept = (nkRemoveObjectsOfDeadRuns(std::string(kNamePrefix) + "_"), true);
  (void)leftoversSwept;
  // Never reset, so a test's second object gets a new name and O_EXCL accepts it.
  static int count = 0;
  name = nkTestName(kNamePrefix) + "_" + std::to_string(++count);
  fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  const char mark = 1;
  // The umask could trim a mode given to shm_open; fchmod sets it exactly.
  if (fd < 0 || ::ftruncate(fd, kMappedObjectSize) != 0 || ::fchmod(fd, mode) != 0 ||
      ::pwrite(fd, &mark, 1, 0) != 1)
    throw std::runtime_error("cannot make shared object " + name);
  identity = nkIdentityOf(fd);
}

nkScopedObject::~nkScopedObject() {
  ::close(fd);
  ::shm_unlink(("/" + name).c_str());
}

void* nkMapObject(int fd, bool shared) {
  void* at = ::mmap(nullptr, kMappedObjectSize, PROT_READ | PROT_WRITE, shared ? MAP_SHARED : MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) throw std::runtime_error("mmap");
  return at;
}

// The volatile read keeps the compiler from dropping an unused load.
void nkTouch(const void* mapping) { (void)*static_cast<const volatile char*>(mapping); }

void nkBecomeUser(uid_t user) {
  // Groups go first: once the user ids are dropped, the right to change groups is gone.
  if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
    throw std::runtime_error("cannot become user " + std::to_string(user));
  // A change of user makes a process non-dumpable; this one means to be read.
  ::prctl(PR_SET_DUMPABLE, 1);
}

nkMapper::nkMapper(const std::string& name, nkMapperOptions options)
    : nkChildProcess([name, options](nkParentLink& parent) {
        // Precedes the open, so the object's mode is checked against the new user.
        if (options.user != 0) nkBecomeUser(options.user);
        const int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
        if (fd < 0) throw std::runtime_error("cannot open " + name);
        const void* at = nkMapObject(fd, options.shared);
        if (options.touches) nkTouch(at);
        ::close(fd);
        // Pages of alternating protection, which the kernel cannot merge into one mapping.
        for (int i = 0; i < options.padding; ++i)
          if (::mmap(nullptr, 4096, i % 2 ? PROT_READ : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
            throw std::runtime_error("mmap");
        // Comes after nkBecomeUser, which would turn dumpable back on.
        if (!options.dumpable) ::prctl(PR_SET_DUMPABLE, 0);
        parent.writeLine("mapped");
        std::string line;
        while (parent.readLine(line)) {
        }
        return 0;
      }) {
  if (answer() != "mapped") throw std::runtime_error("the child did not map " + name);
}

bool nkPageCountable() {
  std::ifstream swaps("/proc/swaps");
  // The heading is one line and each swap area adds another; an unreadable file counts 0 and also
  // yields false.
  return ::geteuid() == 0 &&
         std::count(std::istreambuf_iterator<char>(swaps), std::istreambuf_iterator<char>(), '\n') == 1;
}
