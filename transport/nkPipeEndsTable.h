#pragma once

#include <atomic>
#include <cstdint>

#include "nkLivenessFile.h"
#include "nkPipeExtensions.h"

// Our ends' own record inside the control block, a named object that only our ends
// look for (its name carries kExtensionPrefix). Each end of ours that raises "ref"
// takes a free end slot of the liveness file, marks it in `used` and writes its
// identity beside it; so "ref" beyond the marked slots counts wire-only ends, and a
// marked slot whose lock is free is an end of ours that died: its count in "ref" and
// an "id" equal to its identity are provably stale. `used` and `identity` change
// only under "mutex"; `host` and `features` are read without it.
struct nkPipeEndsTable {
  static constexpr const char* kName = "nk.ends";

  std::uint32_t version = 1;
  std::atomic<std::uint64_t> features{0};
  // The identity of the latest host end of ours, kept after it leaves: a host that
  // finds it with no live host end knows that an earlier host was here.
  std::atomic<std::uint64_t> host{0};
  std::uint64_t used = 0;
  std::uint64_t secondary = 0;  // of the used slots, those of the secondary side
  std::uint64_t identity[kMaxOurEnds] = {};
};

// Under "mutex": forgets the ends of ours that died, taking back their count from
// "ref" and clearing "id" when it is one of theirs, and `features` when it is the host's. `self` is the caller's own end
// slot (-1 for none), never taken for dead.
// Whether a host end of ours lives: the end the table names as the host holds its end
// lock. The Host lock alone is no evidence, since any process that can read the
// control block can take one.
bool nkHostEndLives(const nkPipeEndsTable& table, const nkLivenessFile& file);

// How many ends "ref" counts beyond those of ours in the table: wire-only ends, or
// ends of unknown liveness.
std::uint32_t nkWireOnlyEnds(const nkPipeEndsTable& table, std::uint32_t ref);

void nkSweepDeadEnds(nkPipeEndsTable& table, const nkLivenessFile& file, std::uint64_t& id, std::uint32_t& ref,
                     int self);
