#pragma once

#include <cstddef>
#include <cstdint>

namespace nkpipe {

// Puts a copy of the `bytes` at `address` (page-aligned, a whole number of pages,
// all mapped) in place of the pages mapped there, in one step of the kernel's: a
// reader on another thread sees the old bytes throughout, and nothing written to
// the pages that were mapped there shows at `address` any more. The copy is private
// anonymous memory, read-only like what it replaces, and goes when whatever unmaps
// that range unmaps it. Throws std::system_error with errno when the memory cannot be
// had or moved; the old pages stay in place then.
void nkReplaceWithPrivateCopy(const std::uint8_t* address, std::size_t bytes);

}  // namespace nkpipe
