#include "nkPipeEndsTable.h"

void nkSweepDeadEnds(nkPipeEndsTable& table, const nkLivenessFile& file, std::uint64_t& id, std::uint32_t& ref,
                     int self) {
  for (int index = 0; index < kMaxOurEnds; ++index) {
    const std::uint64_t bit = std::uint64_t(1) << index;
    if (index == self || !(table.used & bit) || file.endSlot(index).heldByOthers()) continue;
    if (id == table.identity[index]) id = 0;
    if (table.identity[index] == table.host.load()) table.features.store(0);
    if (ref > 0) --ref;
    table.identity[index] = 0;
    table.used &= ~bit;
    table.secondary &= ~bit;
  }
}

std::uint32_t nkWireOnlyEnds(const nkPipeEndsTable& table, std::uint32_t ref) {
  const auto ours = static_cast<std::uint32_t>(__builtin_popcountll(table.used));
  return ref > ours ? ref - ours : 0;
}

bool nkHostEndLives(const nkPipeEndsTable& table, const nkLivenessFile& file) {
  const std::uint64_t host = table.host.load();
  const std::uint64_t used = __atomic_load_n(&table.used, __ATOMIC_SEQ_CST);
  for (int index = 0; host != 0 && index < kMaxOurEnds; ++index) {
    if ((used & (std::uint64_t(1) << index)) && __atomic_load_n(&table.identity[index], __ATOMIC_SEQ_CST) == host)
      return file.endSlot(index).heldByOthers();
  }
  return false;
}
