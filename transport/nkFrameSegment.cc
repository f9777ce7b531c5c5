#include "nkFrameSegment.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nkPipeProtocol.h"

namespace {

constexpr char kMagic[8] = {'n', 'k', 'f', 'r', 'a', 'm', 'e', 's'};
constexpr std::size_t kIdDigits = 16;

static_assert(sizeof(nkFrameSegmentHeader) <= 4096, "the header fits the first page");

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::system_error(error, std::generic_category(), what);
}

// Closes a descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd; }

 private:
  int fd;
};

std::string directory() { return "/dev/shm/.nkpipe-frames-" + std::to_string(::geteuid()); }

// This user's own directory, closed to everyone else: another user may have made the
// name first in the world-writable parent, to see or plant frames.
void checkDirectory(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) fail("frame segment directory " + path, errno);
  if (!S_ISDIR(status.st_mode)) fail("frame segment directory " + path + " is not a directory", ENOTDIR);
  if (status.st_uid != ::geteuid()) fail("frame segment directory " + path + " belongs to another user", EPERM);
  if ((status.st_mode & 077) != 0) fail("frame segment directory " + path + " is open to other users", EPERM);
}

void ensureDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail("frame segment directory " + path, errno);
  checkDirectory(path);
}

struct Layout {
  std::uint64_t slotBytes;
  std::uint64_t slotStride;
  std::uint64_t totalBytes;
};

Layout layoutFor(std::int32_t width, std::int32_t height, std::uint32_t slotCount) {
  const std::uint64_t page = nkFrameSegment::pageBytes();
  const std::uint64_t slotBytes = nkFrameBytes(width, height).value_or(0);
  const std::uint64_t stride = (slotBytes + page - 1) / page * page;
  return {slotBytes, stride, page + stride * slotCount};
}

bool hasValidGeometry(const nkFrameSegmentHeader& header) {
  if (header.width <= 0 || header.height <= 0 || header.slotCount == 0 || header.slotCount > kMaxFrameSlots)
    return false;
  if (!nkFrameBytes(header.width, header.height)) return false;
  const Layout layout = layoutFor(header.width, header.height, header.slotCount);
  return header.slotBytes == layout.slotBytes && header.slotStride == layout.slotStride &&
         header.totalBytes == layout.totalBytes;
}

// Why the open file is not the segment `id` of this user, or "" when it is; its
// header in `header`.
std::string refusal(int fd, std::uint64_t id, nkFrameSegmentHeader& header) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return std::strerror(errno);
  if (!S_ISREG(status.st_mode)) return "is not a regular file";
  if (status.st_uid != ::geteuid()) return "belongs to another user";
  if ((status.st_mode & 077) != 0) return "is open to other users";
  if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return "is too small for a header";
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.version != kFrameSegmentVersion)
    return "has no frame segment header";
  if (header.id != id || !hasValidGeometry(header)) return "has a header that does not fit";
  if (header.totalBytes != static_cast<std::uint64_t>(status.st_size)) return "has the wrong size";
  return "";
}

bool isIdName(const char* name, std::uint64_t& id) {
  if (std::strlen(name) != kIdDigits) return false;
  id = 0;
  for (const char* c = name; *c; ++c) {
    const int digit = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10 : -1;
    if (digit < 0) return false;
    id = id << 4 | static_cast<std::uint64_t>(digit);
  }
  return true;
}

// Removes the segments that hosts which have died left behind: only segments of
// this user's, by their header, whose maker's process is gone.
void removeLeftoversIn(const std::string& where) {
  DIR* listing = ::opendir(where.c_str());
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing)) {
    std::uint64_t id = 0;
    if (!isIdName(entry->d_name, id)) continue;
    const auto maker = static_cast<pid_t>(id >> 32);
    if (maker == ::getpid() || ::kill(maker, 0) == 0 || errno != ESRCH) continue;
    const std::string path = where + "/" + entry->d_name;
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    nkFrameSegmentHeader header;
    if (fd.get() >= 0 && refusal(fd.get(), id, header).empty()) ::unlink(path.c_str());
  }
  ::closedir(listing);
}

// Creates the file at `path`; an earlier segment of the same id, which only a dead
// process of the same pid can have made, is removed first. Anything else at the name
// is refused and left alone.
int createFile(const std::string& path, std::uint64_t id) {
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt > 0) fail("frame segment " + path, errno);
    Descriptor existing(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    nkFrameSegmentHeader header;
    const std::string reason = existing.get() < 0 ? std::strerror(errno) : refusal(existing.get(), id, header);
    if (!reason.empty()) fail("frame segment " + path + " exists and " + reason, EEXIST);
    ::unlink(path.c_str());
  }
}

std::uint8_t* mapOrFail(int fd, std::size_t bytes, int protection, const std::string& path) {
  void* mapping = ::mmap(nullptr, bytes, protection, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (mapping == MAP_FAILED) fail("frame segment " + path + ": mapping " + std::to_string(bytes) + " bytes", errno);
  return static_cast<std::uint8_t*>(mapping);
}

}  // namespace

std::size_t nkFrameSegment::pageBytes() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::uint64_t nkFrameSegment::nextId() {
  static std::atomic<std::uint32_t> count{0};
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid())) << 32 | ++count;
}

std::string nkFrameSegment::pathFor(std::uint64_t id) {
  char name[kIdDigits + 1];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(id));
  return directory() + "/" + name;
}

void nkFrameSegment::removeLeftovers() { removeLeftoversIn(directory()); }

nkFrameSegment nkFrameSegment::create(std::uint64_t id, std::int32_t width, std::int32_t height,
                                      std::uint32_t slotCount) {
  const std::string path = pathFor(id);
  nkFrameSegmentHeader header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.version = kFrameSegmentVersion;
  header.slotCount = slotCount;
  header.width = width;
  header.height = height;
  header.id = id;
  if (width > 0 && height > 0) {
    const Layout layout = layoutFor(width, height, slotCount);
    header.slotBytes = layout.slotBytes;
    header.slotStride = layout.slotStride;
    header.totalBytes = layout.totalBytes;
  }
  if (!hasValidGeometry(header))
    fail("frame segment " + path + " for " + std::to_string(width) + "x" + std::to_string(height) + " frames in " +
             std::to_string(slotCount) + " slots",
         EINVAL);

  ensureDirectory(directory());
  removeLeftoversIn(directory());
  Descriptor fd(createFile(path, id));
  try {
    // Every page is allocated now, so no capture pays for one and a full /dev/shm
    // is told here rather than as a fault in the middle of a frame.
    if (::ftruncate(fd.get(), static_cast<off_t>(header.totalBytes)) != 0) fail("frame segment " + path, errno);
    const int allocated = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(header.totalBytes));
    if (allocated != 0) fail("frame segment " + path + ": allocating " + std::to_string(header.totalBytes) + " bytes", allocated);
    std::uint8_t* mapping = mapOrFail(fd.get(), header.totalBytes, PROT_READ | PROT_WRITE, path);
    std::memcpy(mapping, &header, sizeof header);
    return nkFrameSegment(mapping, header.totalBytes, path);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

nkFrameSegment nkFrameSegment::openReadOnly(std::uint64_t id) {
  const std::string path = pathFor(id);
  checkDirectory(directory());
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) fail("frame segment " + path, errno);
  nkFrameSegmentHeader header;
  const std::string reason = refusal(fd.get(), id, header);
  if (!reason.empty()) fail("frame segment " + path + " " + reason, EPERM);
  std::uint8_t* mapping = mapOrFail(fd.get(), header.totalBytes, PROT_READ, path);
  // The file may have changed between the check and the mapping; the mapping is what
  // counts. The slot state that follows the fixed fields changes as slots are lent.
  if (std::memcmp(mapping, &header, offsetof(nkFrameSegmentHeader, slots)) != 0) {
    ::munmap(mapping, header.totalBytes);
    fail("frame segment " + path + " changed while it was mapped", EAGAIN);
  }
  return nkFrameSegment(mapping, header.totalBytes, "");
}

nkFrameSegment::~nkFrameSegment() { release(); }

nkFrameSegment::nkFrameSegment(nkFrameSegment&& other) noexcept
    : base(other.base), length(other.length), path(std::move(other.path)) {
  other.base = nullptr;
  other.length = 0;
  other.path.clear();
}

nkFrameSegment& nkFrameSegment::operator=(nkFrameSegment&& other) noexcept {
  if (this != &other) {
    release();
    base = other.base;
    length = other.length;
    path = std::move(other.path);
    other.base = nullptr;
    other.length = 0;
    other.path.clear();
  }
  return *this;
}

const std::uint8_t* nkFrameSegment::slot(std::uint32_t index) const {
  return base + pageBytes() + index * header().slotStride;
}

void nkFrameSegment::release() noexcept {
  if (base) ::munmap(base, length);
  // A peer that still maps the file keeps its pages until it unmaps them.
  if (!path.empty()) ::unlink(path.c_str());
  base = nullptr;
  length = 0;
  path.clear();
}
