/*
 * Finds or makes our ends' shared table in the control block and judges from it who is still
 * there. Bit n of `used`, `identity[n]` and end slot n of the liveness file belong together: the
 * sweep takes a marked slot whose lock no one else holds for a dead end, and settles the caller's
 * id and ref with it. The queries change nothing.
 */
#include "nkPipeEndsTable.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "nkPipeError.h"
#include "nkRandom.h"

namespace bip = boost::interprocess;

nkPipeEndsTable* nkEndsTableIn(bip::managed_shared_memory& block, bool make) {
  // Found as bytes: a table of another build may have another size, which a typed
  // look-up would take for ours.
  const auto [bytes, length] = block.find<unsigned char>(nkPipeEndsTable::kName);
  if (!bytes) return make ? block.find_or_construct<nkPipeEndsTable>(nkPipeEndsTable::kName)() : nullptr;
  std::uint32_t version = 0;
  // A shorter object leaves version at 0, which differs from kVersion, so it is refused below
  // without a read past its end.
  if (length >= sizeof version) std::memcpy(&version, bytes, sizeof version);
  if (version != nkPipeEndsTable::kVersion || length != sizeof(nkPipeEndsTable) ||
      reinterpret_cast<std::uintptr_t>(bytes) % alignof(nkPipeEndsTable) != 0)
    nkFailPipe(nkPipeErrc::otherVersion, std::string("the control block's table \"") + nkPipeEndsTable::kName +
                                             "\" is of version " + std::to_string(version) + " (" +
                                             std::to_string(length) +
                                             " bytes), left by an end of another build; this end reads version " +
                                             std::to_string(nkPipeEndsTable::kVersion));
  return reinterpret_cast<nkPipeEndsTable*>(bytes);
}

std::uint64_t nkNewEndIdentity() {
  // Zero is drawn again, since a freed slot's identity and a table that names no host both read 0.
  for (;;)
    if (const std::uint64_t identity = nkRandom64()) return identity;
}

void nkSweepDeadEnds(nkPipeEndsTable& table, const nkLivenessFile& file, std::uint64_t& id, std::uint32_t& ref,
                     int self) {
  for (int index = 0; index < kMaxOurEnds; ++index) {
    const std::uint64_t bit = std::uint64_t(1) << index;
    if (index == self || !(table.used.load() & bit) || file.endSlot(index).heldByOthers()) continue;
    const std::uint64_t dead = table.identity[index].load();
    if (id == dead) id = 0;
    if (dead == table.host.load()) table.features.store(0);
    // The guard keeps the unsigned ref from wrapping. With used 0b101, self 0, slot 2 dead and ref
    // 3, ref becomes 2 and used 0b001, so nkWireOnlyEnds gives 1 before and after.
    if (ref > 0) --ref;
    table.identity[index].store(0);
    table.used.fetch_and(~bit);
    table.secondary &= ~bit;
  }
}

bool nkIdentityOfOurs(const nkPipeEndsTable& table, std::uint64_t identity) {
  const std::uint64_t used = table.used.load();
  for (int index = 0; index < kMaxOurEnds; ++index)
    if ((used >> index & 1) && table.identity[index].load() == identity) return true;
  return false;
}

std::uint32_t nkWireOnlyEnds(const nkPipeEndsTable& table, std::uint32_t ref) {
  const auto ours = static_cast<std::uint32_t>(__builtin_popcountll(table.used.load()));
  // With ref 1 and two slots marked the difference would wrap, so the answer is 0.
  return ref > ours ? ref - ours : 0;
}

bool nkHostEndLives(const nkPipeEndsTable& table, const nkLivenessFile& file) {
  const std::uint64_t host = table.host.load();
  const std::uint64_t used = table.used.load();
  // A host of 0 names nobody and skips the scan.
  for (int index = 0; host != 0 && index < kMaxOurEnds; ++index) {
    if ((used & (std::uint64_t(1) << index)) && table.identity[index].load() == host)
      return file.endSlot(index).heldByOthers();
  }
  return false;
}
