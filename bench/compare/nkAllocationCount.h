#pragma once

#include <cstdint>

// The number of global operator new calls in this process so far, the module's
// included: the benchmark exports its replacement, so a loaded module's calls bind
// to it.
namespace nkAllocationCount {
std::uint64_t allocations();
}
