#include "nkPageMappings.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "nkProcessMaps.h"

namespace {

constexpr std::uint64_t kFailed = ~std::uint64_t(0);

// Whether a swap area is on, which can take a page from every mapping that holds it.
// Unknown counts as on.
bool swapOn() {
  std::unique_ptr<FILE, int (*)(FILE*)> swaps(std::fopen("/proc/swaps", "re"), &std::fclose);
  if (!swaps) return true;
  int lines = 0;
  for (int c; (c = std::fgetc(swaps.get())) != EOF;) lines += c == '\n';
  return lines > 1;  // a heading, then one line per area
}

// The kernel's records of pages, which only root may read: the frame behind an
// address of this process (0 when none is, or when the caller may not see it), a
// frame's flags and how many page tables map it.
class PageRecords {
 public:
  PageRecords()
      : pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC)),
        flags(::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC)),
        counts(::open("/proc/kpagecount", O_RDONLY | O_CLOEXEC)) {}
  ~PageRecords() {
    for (const int fd : {pagemap, flags, counts})
      if (fd >= 0) ::close(fd);
  }
  PageRecords(const PageRecords&) = delete;
  PageRecords& operator=(const PageRecords&) = delete;

  bool usable() const { return pagemap >= 0 && flags >= 0 && counts >= 0; }

  std::uint64_t frameOf(std::uintptr_t address, std::size_t page) const {
    constexpr std::uint64_t kPresent = std::uint64_t(1) << 63;
    constexpr std::uint64_t kFrameBits = (std::uint64_t(1) << 55) - 1;
    const std::uint64_t entry = word(pagemap, address / page);
    return entry != kFailed && (entry & kPresent) ? entry & kFrameBits : 0;
  }
  // Not a page of a large folio, nor the shared zero page, whose counts are not one page's.
  bool single(std::uint64_t frame) const {
    constexpr int kCompoundHead = 15, kCompoundTail = 16, kHuge = 17, kTransparentHuge = 22, kZeroPage = 24;
    const std::uint64_t bits = word(flags, frame);
    if (bits == kFailed) return false;
    for (const int bit : {kCompoundHead, kCompoundTail, kHuge, kTransparentHuge, kZeroPage})
      if (bits & (std::uint64_t(1) << bit)) return false;
    return true;
  }
  std::uint64_t mappings(std::uint64_t frame) const { return word(counts, frame); }

 private:
  static std::uint64_t word(int fd, std::uint64_t index) {
    std::uint64_t value = 0;
    const ssize_t got = ::pread(fd, &value, sizeof value, static_cast<off_t>(index * sizeof value));
    return got == static_cast<ssize_t>(sizeof value) ? value : kFailed;
  }

  int pagemap;
  int flags;
  int counts;
};

// A child forked while the look's own mapping exists would map the object until it
// execs or exits, and a later look would take it for a user. The mapping is kept out
// of children, and forks wait while it is made and marked.
std::mutex makingTheLook;
void holdForks() { makingTheLook.lock(); }
void releaseForks() { makingTheLook.unlock(); }

// The object's first page mapped for reading, never inherited; MAP_FAILED on failure.
void* mapForTheLook(int fd, std::size_t page) {
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(holdForks, releaseForks, releaseForks); });
  const std::lock_guard<std::mutex> noFork(makingTheLook);
  void* look = ::mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
  if (look != MAP_FAILED && ::madvise(look, page, MADV_DONTFORK) != 0) {
    ::munmap(look, page);
    return MAP_FAILED;
  }
  return look;
}

// How many of this process's mappings hold `frame` as the object's first page.
std::uint64_t ownMappingsOf(const nkObjectIdentity& object, std::uint64_t frame, const PageRecords& records,
                            std::size_t page) {
  std::unique_ptr<FILE, int (*)(FILE*)> maps(std::fopen("/proc/self/maps", "re"), &std::fclose);
  if (!maps) return kFailed;
  std::uint64_t ours = 0;
  char* line = nullptr;
  std::size_t capacity = 0;
  for (ssize_t length; (length = ::getline(&line, &capacity, maps.get())) > 0;) {
    std::string_view text(line, static_cast<std::size_t>(length));
    if (text.back() == '\n') text.remove_suffix(1);
    nkMapping mapping;
    if (nkParseMapsLine(text, mapping) && nkMapsObject(mapping, object) && mapping.offset == 0 &&
        records.frameOf(mapping.start, page) == frame)
      ++ours;
  }
  std::free(line);
  return ours;
}

}  // namespace

int nkFirstPageMappingsElsewhere(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0 || status.st_size == 0 || swapOn()) return -1;
  const PageRecords records;
  if (!records.usable()) return -1;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* look = mapForTheLook(fd, page);
  if (look == MAP_FAILED) return -1;
  // Touched, this mapping holds the page while the count is read.
  (void)*static_cast<const volatile char*>(look);
  int elsewhere = -1;
  const std::uint64_t frame = records.frameOf(reinterpret_cast<std::uintptr_t>(look), page);
  if (frame != 0 && records.single(frame)) {
    const std::uint64_t all = records.mappings(frame);
    const std::uint64_t ours = ownMappingsOf({status.st_dev, status.st_ino}, frame, records, page);
    // Fewer than this process's own: the page moved meanwhile, and the count is of another.
    if (all != kFailed && ours != kFailed && ours >= 1 && all >= ours)
      elsewhere = static_cast<int>(std::min<std::uint64_t>(all - ours, INT_MAX));
  }
  ::munmap(look, page);
  return elsewhere;
}
