#include "nkProcessMaps.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The query of the kernel's interface (linux/fs.h from 6.11), spelled here since the
// system's headers may be older than the kernel. The kernel takes any size from the
// first release's on.
struct ProcmapQuery {
  std::uint64_t size;
  std::uint64_t queryFlags;
  std::uint64_t queryAddress;
  std::uint64_t vmaStart;
  std::uint64_t vmaEnd;
  std::uint64_t vmaFlags;
  std::uint64_t vmaPageSize;
  std::uint64_t vmaOffset;
  std::uint64_t inode;
  std::uint32_t deviceMajor;
  std::uint32_t deviceMinor;
  std::uint32_t vmaNameSize;
  std::uint32_t buildIdSize;
  std::uint64_t vmaNameAddress;
  std::uint64_t buildIdAddress;
};
static_assert(sizeof(ProcmapQuery) == 104, "the kernel's first procmap_query");
constexpr unsigned long kProcmapQuery = _IOWR('f', 17, ProcmapQuery);
constexpr std::uint64_t kQueryShared = 0x08;
constexpr std::uint64_t kQueryCoveringOrNext = 0x10;
constexpr std::uint64_t kQueryFileBacked = 0x20;

// Room for many lines per read; a line is at most a path (PATH_MAX) and its numbers.
constexpr std::size_t kReadSize = 64 * 1024;

int digitOf(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned number at `at`, which moves past it; false when no digit is there.
// Unsigned arithmetic wraps, so no line makes it undefined.
template <class Number>
bool number(std::string_view text, std::size_t& at, int base, Number& value) {
  const std::size_t begun = at;
  value = 0;
  for (int digit; at < text.size() && (digit = digitOf(text[at], base)) >= 0; ++at)
    value = static_cast<Number>(value * static_cast<Number>(base) + static_cast<Number>(digit));
  return at > begun;
}

bool literal(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

bool holdsAnyOf(std::uintptr_t start, std::uintptr_t end, const std::vector<const void*>& own) {
  for (const void* address : own) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    if (at >= start && at < end) return true;
  }
  return false;
}

}  // namespace

bool nkParseMapsLine(std::string_view line, nkMapping& mapping) {
  std::size_t at = 0;
  if (!number(line, at, 16, mapping.start) || !literal(line, at, '-') || !number(line, at, 16, mapping.end) ||
      !literal(line, at, ' '))
    return false;
  constexpr std::size_t kPermissions = 4;
  if (line.size() < at + kPermissions + 1 || line[at + kPermissions] != ' ') return false;
  mapping.shared = line[at + kPermissions - 1] == 's';
  at += kPermissions + 1;
  if (!number(line, at, 16, mapping.offset) || !literal(line, at, ' ') || !number(line, at, 16, mapping.major) ||
      !literal(line, at, ':') || !number(line, at, 16, mapping.minor) || !literal(line, at, ' ') ||
      !number(line, at, 10, mapping.inode))
    return false;
  return at == line.size() || line[at] == ' ';
}

bool nkMapsObject(const nkMapping& mapping, const nkObjectIdentity& object) {
  return mapping.inode == object.inode && mapping.major == major(object.device) &&
         mapping.minor == minor(object.device);
}

nkMapsReader::nkMapsReader(nkMapsReading preferred) : current(preferred) {}

nkMapsReader::~nkMapsReader() = default;

nkProcessMapping nkMapsReader::look(std::string_view pid, const nkObjectIdentity& object,
                                    const std::vector<const void*>& own) {
  char path[sizeof "/proc//maps" + NAME_MAX];
  std::snprintf(path, sizeof path, "/proc/%.*s/maps", static_cast<int>(std::min<std::size_t>(pid.size(), NAME_MAX)),
                pid.data());
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? nkProcessMapping::NoMapping : nkProcessMapping::Unreadable;
  nkProcessMapping answer = nkProcessMapping::Unreadable;
  if (current == nkMapsReading::Query) answer = query(fd, object, own);
  // A kernel that refused the query (which switched the reader to the text) is read again.
  if (current == nkMapsReading::Text) answer = text(fd, object, own);
  ::close(fd);
  return answer;
}

nkProcessMapping nkMapsReader::query(int fd, const nkObjectIdentity& object, const std::vector<const void*>& own) {
  for (std::uint64_t from = 0;;) {
    ProcmapQuery request{};
    request.size = sizeof request;
    request.queryFlags = kQueryCoveringOrNext | kQueryFileBacked | kQueryShared;
    request.queryAddress = from;
    if (::ioctl(fd, kProcmapQuery, &request) != 0) {
      switch (errno) {
        case ENOENT:  // no shared mapping of a file from there on
        case ESRCH:   // no memory
          return nkProcessMapping::NoMapping;
        case EINTR:
          continue;
        case ENOTTY:
        case EINVAL:  // a kernel from before the query
          current = nkMapsReading::Text;
          return nkProcessMapping::Unreadable;
        default:
          return nkProcessMapping::Unreadable;
      }
    }
    nkMapping mapping;
    mapping.start = request.vmaStart;
    mapping.end = request.vmaEnd;
    mapping.shared = true;
    mapping.offset = request.vmaOffset;
    mapping.major = request.deviceMajor;
    mapping.minor = request.deviceMinor;
    mapping.inode = request.inode;
    if (nkMapsObject(mapping, object) && !holdsAnyOf(mapping.start, mapping.end, own)) return nkProcessMapping::Maps;
    if (request.vmaEnd <= from) return nkProcessMapping::Unreadable;  // no progress: never loop
    from = request.vmaEnd;
  }
}

nkProcessMapping nkMapsReader::text(int fd, const nkObjectIdentity& object, const std::vector<const void*>& own) {
  if (!buffer) buffer.reset(new char[kReadSize]);
  std::size_t held = 0;
  // Inside a line longer than the buffer, whose head (which holds the numbers) was
  // read. The kernel escapes a line end inside a path, so only a change of its format
  // could make one.
  bool skipping = false;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get() + held, kReadSize - held);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == ESRCH ? nkProcessMapping::NoMapping : nkProcessMapping::Unreadable;
    }
    if (got == 0) {
      const bool last = held != 0 && !skipping && another(std::string_view(buffer.get(), held), object, own);
      return last ? nkProcessMapping::Maps : nkProcessMapping::NoMapping;
    }
    held += static_cast<std::size_t>(got);
    std::size_t next = 0;
    for (const char* end; (end = static_cast<const char*>(std::memchr(buffer.get() + next, '\n', held - next)));) {
      const std::size_t length = static_cast<std::size_t>(end - buffer.get()) - next;
      if (!skipping && another(std::string_view(buffer.get() + next, length), object, own))
        return nkProcessMapping::Maps;
      skipping = false;
      next += length + 1;
    }
    if (next == 0 && held == kReadSize) {
      if (!skipping && another(std::string_view(buffer.get(), held), object, own)) return nkProcessMapping::Maps;
      skipping = true;
      next = held;
    }
    std::memmove(buffer.get(), buffer.get() + next, held - next);
    held -= next;
  }
}

bool nkMapsReader::another(std::string_view line, const nkObjectIdentity& object,
                           const std::vector<const void*>& own) const {
  nkMapping mapping;
  return nkParseMapsLine(line, mapping) && mapping.shared && nkMapsObject(mapping, object) &&
         !holdsAnyOf(mapping.start, mapping.end, own);
}
