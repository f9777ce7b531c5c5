/*
 * Gathers eight bytes from getrandom into one integer, going on where a short read stopped.
 */
#include "nkRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

std::uint64_t nkRandom64() {
  std::uint64_t bits = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&bits);
  std::size_t got = 0;
  while (got < sizeof bits) {
    const ssize_t count = ::getrandom(bytes + got, sizeof bits - got, 0);
    if (count < 0) {
      // An interrupted call delivered nothing, so got stays as it is and the call repeats.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "reading the system's random source");
    }
    got += static_cast<std::size_t>(count);
  }
  return bits;
}
