#include "nkPrivatePages.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace nkpipe {

void nkReplaceWithPrivateCopy(const std::uint8_t* address, std::size_t bytes) {
  const auto fail = [bytes](const char* step, int error) {
    throw std::system_error(error, std::generic_category(),
                            std::string(step) + " for a private copy of " + std::to_string(bytes) + " bytes");
  };
  void* copy = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED) fail("mapping memory", errno);
  std::memcpy(copy, address, bytes);
  // MREMAP_FIXED takes the old pages out and moves the copy in under the address
  // space's lock, so a fault at `address` meanwhile waits and then finds the copy.
  if (::mprotect(copy, bytes, PROT_READ) != 0 ||
      ::mremap(copy, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, const_cast<std::uint8_t*>(address)) == MAP_FAILED) {
    const int error = errno;
    ::munmap(copy, bytes);
    fail("moving memory into place", error);
  }
}

}  // namespace nkpipe
