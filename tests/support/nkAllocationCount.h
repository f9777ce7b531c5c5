#pragma once

#include <cstdint>

// The number of global operator new calls in this process so far, a loaded module's
// included: an executable that links nkAllocationCount and exports its symbols
// (ENABLE_EXPORTS) binds the module's calls to this replacement too.
namespace nkAllocationCount {
std::uint64_t allocations();
}
