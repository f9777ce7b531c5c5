/*
 * Builds a control block directly with the interprocess library, without a pipe end, so that the
 * table's version and size can be whatever the caller picks.
 */
#include "nkPlantedControlBlock.h"

#include <algorithm>
#include <cstring>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include "nkPipeEndsTable.h"
#include "nkPipeObjects.h"

namespace bip = boost::interprocess;

void nkPlantControlBlock(const std::string& name, std::uint32_t tableVersion, std::size_t tableBytes) {
  bip::permissions ownerOnly;
  ownerOnly.set_permissions(0600);
  bip::managed_shared_memory block(bip::create_only, name.c_str(), kControlBlockSize, nullptr, ownerOnly);
  block.construct<std::uint64_t>("id")(0);
  block.construct<std::uint32_t>("ref")(1);
  block.construct<bip::interprocess_mutex>("mutex")();
  unsigned char* table = block.construct<unsigned char>(nkPipeEndsTable::kName)[tableBytes](0);
  // The copy stops at the shorter of the two: a table of 2 bytes gets only the version's first
  // two, and a longer one stays zero after it.
  std::memcpy(table, &tableVersion, std::min(tableBytes, sizeof tableVersion));
}
