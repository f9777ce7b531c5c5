/*
 * Makes spoiled segments by taking the header of a real one, changing one thing and writing it
 * under the wanted id. The table of spoilings supplies the changes, and each entry's name can
 * become a test name.
 */
#include "nkPlantedSegment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

const nkSegmentSpoiling kSegmentSpoilings[5] = {
    {"another user's", [](nkFrameSegmentHeader&, std::uint64_t&, int fd) { ASSERT_EQ(::fchown(fd, 65534, 65534), 0); }, true},
    {"mode 0644", [](nkFrameSegmentHeader&, std::uint64_t&, int fd) { ASSERT_EQ(::fchmod(fd, 0644), 0); }, false},
    {"wrong size", [](nkFrameSegmentHeader&, std::uint64_t& size, int) { size -= 4096; }, false},
    {"bad header", [](nkFrameSegmentHeader& header, std::uint64_t&, int) { header.magic[0] ^= 1; }, false},
    {"header of another geometry", [](nkFrameSegmentHeader& header, std::uint64_t&, int) { header.slotStride += 4096; }, false},
};

void nkPlantSegment(std::uint64_t id, const nkSegmentSpoiling& spoiling) {
  nkFrameSegmentHeader header;
  {
    // The model lives only in this block; the header is copied out of it, so the planted object
    // needs nothing from it later.
    const nkFrameSegment model = nkFrameSegment::create(16, 8, 3);
    header = model.header();
  }
  header.id = id;
  header.slots[0] = nkFrameSlotState{1, 1, 0, 1, 0};
  std::uint64_t size = header.totalBytes;
  const std::string name = nkFrameSegment::nameFor(id);
  const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
  // Spoiling comes before the writes so that changes to `header` and `size` reach the object;
  // changes through `fd` act on it at once.
  spoiling.spoil(header, size, fd);
  EXPECT_EQ(::pwrite(fd, &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
  // Growing the file past the header fills the rest with zeros.
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

std::string nkSpoilingTestName(const nkSegmentSpoiling& spoiling) {
  std::string name;
  for (const char* c = spoiling.name; *c; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  // "mode 0644" becomes "mode0644", as spaces are not accepted in test names.
  return name;
}
