#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <boost/interprocess/managed_shared_memory.hpp>

#include "nkDoorbell.h"
#include "nkLivenessFile.h"
#include "nkPipeExtensions.h"

// Our ends' own record inside the control block, a named object that only our ends
// look for (its name carries kExtensionPrefix). Each end of ours that raises "ref"
// takes a free end slot of the liveness file, marks it in `used` and writes its
// identity beside it; so "ref" beyond the marked slots counts wire-only ends, and a
// marked slot whose lock is free is an end of ours that died: its count in "ref" and
// an "id" equal to its identity are provably stale. Every field changes only under
// "mutex"; those that are read without it are atomic. `version` comes first in every
// layout and is written once, when the table is made.
struct nkPipeEndsTable {
  static constexpr const char* kName = "nk.ends";
  static constexpr std::uint32_t kVersion = 3;

  const std::uint32_t version = kVersion;
  // The process of the latest host end of ours, kept after it leaves like `host`: a
  // peer tells its host reopening its end from another host taking the name.
  std::atomic<pid_t> hostProcess{0};
  std::atomic<std::uint64_t> features{0};
  // The identity of the latest host end of ours, kept after it leaves: a host that
  // finds it with no live host end knows that an earlier host was here.
  std::atomic<std::uint64_t> host{0};
  std::atomic<std::uint64_t> used{0};
  std::uint64_t secondary = 0;  // of the used slots, those of the secondary side
  std::atomic<std::uint64_t> identity[kMaxOurEnds] = {};
  // Each side's doorbell, [0] the primary side's and [1] the secondary side's: our
  // ends ring the other side's after every chunk they move, and sleep on their own.
  // Used without "mutex", like every bell.
  nkDoorbell bells[2];
};

// Ends of other builds of ours read this layout from another process's mapping.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the table's atomics work across processes only when lock-free");
static_assert(sizeof(std::atomic<std::uint64_t>) == 8 && sizeof(std::atomic<pid_t>) == 4 && sizeof(pid_t) == 4,
              "the table's atomics are their plain values in memory");
static_assert(offsetof(nkPipeEndsTable, version) == 0, "every layout begins with its version");
static_assert(offsetof(nkPipeEndsTable, hostProcess) == 4 && offsetof(nkPipeEndsTable, features) == 8 &&
                  offsetof(nkPipeEndsTable, host) == 16 && offsetof(nkPipeEndsTable, used) == 24 &&
                  offsetof(nkPipeEndsTable, secondary) == 32 && offsetof(nkPipeEndsTable, identity) == 40 &&
                  offsetof(nkPipeEndsTable, bells) == 40 + 8 * kMaxOurEnds,
              "the layout of version 3");
static_assert(sizeof(nkPipeEndsTable) == 40 + 8 * kMaxOurEnds + 2 * sizeof(nkDoorbell), "the size of version 3");

// The table in the control block `block`, null when it has none; with `make`, one is
// made when missing (under the gate, so that no other end makes one meanwhile). A
// table of another version, left by an end of another build of ours, is refused with
// std::system_error (nkPipeErrc::otherVersion) naming both versions: its ends could be
// neither counted nor told apart.
nkPipeEndsTable* nkEndsTableIn(boost::interprocess::managed_shared_memory& block, bool make = false);

// An identity for a new end, unique among the ends on this machine: 64 random bits,
// never 0 (which "id" reserves for "nobody").
std::uint64_t nkNewEndIdentity();

// Whether a host end of ours lives: the end the table names as the host holds its end
// lock. The Host lock alone is no evidence, since any process that can read the
// control block can take one.
bool nkHostEndLives(const nkPipeEndsTable& table, const nkLivenessFile& file);

// How many ends "ref" counts beyond those of ours in the table: wire-only ends, or
// ends of unknown liveness.
std::uint32_t nkWireOnlyEnds(const nkPipeEndsTable& table, std::uint32_t ref);

// Whether `identity` (an "id") is that of an end of ours in the table.
bool nkIdentityOfOurs(const nkPipeEndsTable& table, std::uint64_t identity);

// Under "mutex": forgets the ends of ours that died, taking back their count from
// "ref" and clearing "id" when it is one of theirs, and `features` when it is the
// host's. `self` is the caller's own end slot (-1 for none), never taken for dead.
void nkSweepDeadEnds(nkPipeEndsTable& table, const nkLivenessFile& file, std::uint64_t& id, std::uint32_t& ref,
                     int self);
