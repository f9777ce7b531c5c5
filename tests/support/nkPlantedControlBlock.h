#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A pipe's control block as an end of another build of ours could have left it at
// `name`: the wire's "id" (0), "ref" (1) and "mutex", beside a table "nk.ends" of
// `tableBytes` bytes that begin with `tableVersion`. Throws when it cannot be made.
void nkPlantControlBlock(const std::string& name, std::uint32_t tableVersion, std::size_t tableBytes);
