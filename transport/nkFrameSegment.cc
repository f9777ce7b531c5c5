#include "nkFrameSegment.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nkPipeObjects.h"
#include "nkPipeProtocol.h"
#include "nkSharedMemoryFile.h"

namespace {

constexpr char kMagic[8] = {'n', 'k', 'f', 'r', 'a', 'm', 'e', 's'};
constexpr std::size_t kIdDigits = 16;

static_assert(sizeof(nkFrameSegmentHeader) <= 4096, "the header fits the first page");

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::system_error(error, std::generic_category(), what);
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

// Why the open object is not the segment `id` of this user, or "" when it is; its
// header in `header`, read rather than mapped, so that an object shorter than it
// says is never touched past its end.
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

// The id in a segment's name; false for any other name.
bool isSegmentName(const char* name, std::uint64_t& id) {
  const std::size_t prefix = sizeof kFrameSegmentPrefix - 1;
  if (std::strncmp(name, kFrameSegmentPrefix, prefix) != 0 || std::strlen(name) != prefix + kIdDigits) return false;
  id = 0;
  for (const char* c = name + prefix; *c; ++c) {
    const int digit = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10 : -1;
    if (digit < 0) return false;
    id = id << 4 | static_cast<std::uint64_t>(digit);
  }
  return true;
}

// Removes the object if it is a segment of this user's whose maker is gone. What
// cannot be opened, looked at or told for a segment is left alone.
// Whether the object at `name` is a segment of this user's whose maker has gone.
bool isLeftOver(const std::string& name, std::uint64_t id) {
  try {
    const nkLivenessFile file = nkLivenessFile::open(name, O_RDONLY);
    nkFrameSegmentHeader header;
    return refusal(file.descriptor(), id, header).empty() && !file.slot(nkLivenessSlot::Host).heldByOthers();
  } catch (const std::system_error&) {
    return false;
  }
}

// A new object under the first name drawn that is free, holding its Host slot.
std::pair<nkLivenessFile, std::uint64_t> createObject(const nkSegmentIdSource& draw) {
  for (int attempt = 0; attempt < kFrameSegmentNameDraws; ++attempt) {
    const std::uint64_t id = draw();
    const std::string name = nkFrameSegment::nameFor(id);
    nkLivenessFile file;
    try {
      file = nkLivenessFile::open(name, O_RDWR | O_CREAT | O_EXCL);
    } catch (const std::system_error& error) {
      if (error.code() == std::errc::file_exists) continue;
      fail("frame segment " + name, error.code().value());
    }
    if (!file.slot(nkLivenessSlot::Host).try_lock()) {
      ::shm_unlink(("/" + name).c_str());
      fail("frame segment " + name + ": holding its liveness slot", EAGAIN);
    }
    return {std::move(file), id};
  }
  fail("frame segment: every one of the " + std::to_string(kFrameSegmentNameDraws) + " names drawn is taken", EEXIST);
}

std::uint8_t* mapOrFail(int fd, std::size_t bytes, int protection, const std::string& name) {
  void* mapping = ::mmap(nullptr, bytes, protection, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (mapping == MAP_FAILED) fail("frame segment " + name + ": mapping " + std::to_string(bytes) + " bytes", errno);
  return static_cast<std::uint8_t*>(mapping);
}

}  // namespace

std::size_t nkFrameSegment::pageBytes() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::string nkFrameSegment::nameFor(std::uint64_t id) {
  char digits[kIdDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(id));
  return kFrameSegmentPrefix + std::string(digits);
}

std::vector<std::string> nkFrameSegment::removeLeftovers(bool dryRun, const std::string& prefix) {
  std::vector<std::string> leftovers;
  DIR* listing = ::opendir(kSharedMemoryDirectory);
  if (!listing) return leftovers;
  while (const dirent* entry = ::readdir(listing)) {
    std::uint64_t id = 0;
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 && isSegmentName(entry->d_name, id) &&
        isLeftOver(entry->d_name, id))
      leftovers.push_back(entry->d_name);
  }
  ::closedir(listing);
  if (!dryRun)
    for (const std::string& name : leftovers) ::shm_unlink(("/" + name).c_str());
  return leftovers;
}

nkFrameSegment nkFrameSegment::create(std::int32_t width, std::int32_t height, std::uint32_t slotCount,
                                      const nkSegmentIdSource& draw) {
  nkFrameSegmentHeader header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.version = kFrameSegmentVersion;
  header.slotCount = slotCount;
  header.width = width;
  header.height = height;
  if (width > 0 && height > 0) {
    const Layout layout = layoutFor(width, height, slotCount);
    header.slotBytes = layout.slotBytes;
    header.slotStride = layout.slotStride;
    header.totalBytes = layout.totalBytes;
  }
  if (!hasValidGeometry(header))
    fail("frame segment for " + std::to_string(width) + "x" + std::to_string(height) + " frames in " +
             std::to_string(slotCount) + " slots",
         EINVAL);

  removeLeftovers();
  auto [maker, id] = createObject(draw);
  header.id = id;
  const std::string name = nameFor(id);
  try {
    // Every page is allocated now, so no capture pays for one and a full /dev/shm
    // is told here rather than as a fault in the middle of a frame.
    const int fd = maker.descriptor();
    if (::ftruncate(fd, static_cast<off_t>(header.totalBytes)) != 0) fail("frame segment " + name, errno);
    const int allocated = ::posix_fallocate(fd, 0, static_cast<off_t>(header.totalBytes));
    if (allocated != 0) fail("frame segment " + name + ": allocating " + std::to_string(header.totalBytes) + " bytes", allocated);
    std::uint8_t* mapping = mapOrFail(fd, header.totalBytes, PROT_READ | PROT_WRITE, name);
    std::memcpy(mapping, &header, sizeof header);
    return nkFrameSegment(mapping, header.totalBytes, name, std::move(maker));
  } catch (...) {
    ::shm_unlink(("/" + name).c_str());
    throw;
  }
}

nkFrameSegment nkFrameSegment::openReadOnly(std::uint64_t id) {
  const std::string name = nameFor(id);
  std::error_code error;
  const nkSharedMemoryFile file = nkSharedMemoryFile::open(name, O_RDONLY, error);
  if (error) fail("frame segment " + name, error.value());
  nkFrameSegmentHeader header;
  const std::string reason = refusal(file.descriptor(), id, header);
  if (!reason.empty()) fail("frame segment " + name + " " + reason, EPERM);
  std::uint8_t* mapping = mapOrFail(file.descriptor(), header.totalBytes, PROT_READ, name);
  // The object may have changed between the check and the mapping; the mapping is
  // what counts. The slot state that follows the fixed fields changes as slots are lent.
  if (std::memcmp(mapping, &header, offsetof(nkFrameSegmentHeader, slots)) != 0) {
    ::munmap(mapping, header.totalBytes);
    fail("frame segment " + name + " changed while it was mapped", EAGAIN);
  }
  return nkFrameSegment(mapping, header.totalBytes, "", nkLivenessFile());
}

nkFrameSegment::~nkFrameSegment() { release(); }

nkFrameSegment::nkFrameSegment(nkFrameSegment&& other) noexcept
    : base(std::exchange(other.base, nullptr)),
      length(std::exchange(other.length, 0)),
      name(std::exchange(other.name, {})),
      maker(std::move(other.maker)) {}

nkFrameSegment& nkFrameSegment::operator=(nkFrameSegment&& other) noexcept {
  if (this != &other) {
    release();
    base = std::exchange(other.base, nullptr);
    length = std::exchange(other.length, 0);
    name = std::exchange(other.name, {});
    maker = std::move(other.maker);
  }
  return *this;
}

const std::uint8_t* nkFrameSegment::slot(std::uint32_t index) const {
  return base + pageBytes() + index * header().slotStride;
}

void nkFrameSegment::release() noexcept {
  if (base) ::munmap(base, length);
  // A peer that still maps the object keeps its pages until it unmaps them. The name
  // goes before the Host slot is let go, so no clean-up sees a live segment unheld.
  // A forked child's copy leaves the name to the host that made it.
  if (!name.empty() && !maker.inherited()) ::shm_unlink(("/" + name).c_str());
  maker = nkLivenessFile();
  base = nullptr;
  length = 0;
  name.clear();
}
