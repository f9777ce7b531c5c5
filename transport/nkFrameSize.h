#pragma once

#include <cstdint>

namespace nkpipe {

// The size of a host's frame in pixels. The peer's public interface returns it too,
// so it is installed beside the peer's headers, in their namespace, and includes nothing
// of the transport.
struct nkFrameSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

}  // namespace nkpipe
