#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include <sys/types.h>

#include "nkLibraryLayouts.h"
#include "nkLivenessFile.h"
#include "nkObjectUsers.h"
#include "nkPipeEndTypes.h"
#include "nkPipeObjects.h"
#include "nkPipeQueue.h"
#include "nkTimeout.h"

struct nkDoorbell;
struct nkPipeEndsTable;

// How an end of a given purpose attaches; nkPipeEnd.h's ends each make one.
struct nkAttachRules {
  bool joinsOnly = false;      // joins objects that exist and live, makes or clears nothing
  bool secondaryOnly = false;  // refuses any side but the secondary one
  bool needsAHost = false;     // refuses a pipe whose host of ours left with no wire-only end there
  bool asHost = false;         // the one host of the name: refuses beside a live host end of ours,
                               // records itself as the host and advertises `features`
  bool drainsOnJoin = false;   // drops what waits in the queue it will read
  bool makesOnly = false;      // makes every object itself, refusing a name that exists
  std::uint64_t features = 0;
  nkTimeout patience = kPipeOpenPatience;
  const std::atomic<bool>* stop = nullptr;
};

// What the open saw, under the pipe's locks, that the end built on it needs.
struct nkAttachFindings {
  pid_t hostProcessSeen = 0;  // the process of the host end of ours that lived (0: none)
  std::uint64_t idSeen = 0;    // "id" once this end counted itself in
};

// The result of something done under "mutex" when it could be taken.
enum class nkMutexLook { Done, Busy, Lost };

// This end's attachment to a pipe: the control block ("id", "ref", "mutex" and our
// ends' table), the two queues with their gauges, the liveness file and this end's
// slot in it. Attached means counted in "ref" and in the table; closing (the
// destructor, or assigning another attachment) counts it out and, as the last end,
// removes the objects. An empty attachment (default-constructed, moved from, or a
// forked child's copy) holds or touches nothing shared. Copying is deleted; moving
// keeps every pointer into the control block valid.
//
// Evidence, never presumption: only what is proven stale is repaired (the count and
// "id" of an end of ours whose lock is free); "ref" beyond our live ends counts
// wire-only ends, so objects are removed only when "ref" comes to 0, and a failed
// open removes only what it made. Where the OS tells who maps the control block
// (nkObjectUsers.h), it is evidence for any end: once no process but this end maps
// it, the counts beyond ours are stale, so an open starts afresh and a close removes
// the objects; while a process that "ref" does not count maps it, it is an end still
// being made, so an open joins the objects rather than take them for leftovers.
class nkPipeAttachment {
 public:
  nkPipeAttachment() noexcept;
  // Attaches an end of `identity` to the pipe's objects by `rules`; throws
  // std::system_error (nkPipeError.h or errno) and leaves nothing of its own.
  static nkPipeAttachment attach(const std::string& pipeName, std::uint64_t identity, const nkAttachRules& rules,
                                 nkAttachFindings& findings);
  ~nkPipeAttachment();
  nkPipeAttachment(nkPipeAttachment&& other) noexcept;
  nkPipeAttachment& operator=(nkPipeAttachment&& other) noexcept;
  nkPipeAttachment(const nkPipeAttachment&) = delete;
  nkPipeAttachment& operator=(const nkPipeAttachment&) = delete;

  // False when empty; also false in a forked child, whose copy is inert.
  bool usable() const noexcept { return controlBlock && !liveness.inherited(); }
  bool attached() const noexcept { return controlBlock != nullptr; }
  bool inherited() const noexcept { return controlBlock && liveness.inherited(); }
  bool secondarySide() const noexcept { return secondary; }
  std::uint64_t identity() const noexcept { return self; }
  const std::string& name() const noexcept { return pipeName; }

  nkPipeQueue& receiving() noexcept { return receiveQueue; }
  nkPipeQueue& sending() noexcept { return sendQueue; }
  // This side's doorbell, which our ends of the other side ring after every chunk
  // they move (nkDoorbell.h).
  nkDoorbell& ownBell() const;

  // "id" as another end may be writing it, read without "mutex".
  std::uint64_t currentPeer() const;
  // The process of the latest host end of ours the table records (kept after it leaves).
  pid_t recordedHostProcess() const;
  bool hostEndLives() const;
  // Whether an end of ours other than this one holds the lock of the other side.
  bool otherSideLockHeld() const;
  // Runs `look` under "mutex" if nobody holds it: an end stopped while holding it
  // must stop no other. Lost when its holder died, so no end can count any more.
  template <class Look>
  nkMutexLook underMutex(Look look);
  // Under "mutex": whether the table records an end of ours other than this one on
  // the other side (ended or not).
  bool otherSideRecorded() const;
  // Under "mutex": forgets the ends of ours that died; true when this end is then the
  // only one counted in "ref".
  bool sweepDeadEnds();
  // Under "mutex", alone in "ref": a primary side that left made this end, which had
  // to take the secondary side, the primary one; what either queue holds was for the
  // end that left.
  void becomePrimarySide();

  // Throws objectsReplaced when an object at the pipe's names is no longer the one
  // this end uses (removed, or made anew by another process).
  void checkObjectsAtNames() const;

  // Who but this end maps the control block, by the OS (nkObjectUsers.h), with the
  // ids of the processes that do: for the decisions that need it, never for a poll.
  nkObjectUse othersMapping(std::vector<pid_t>* users = nullptr) const;
  // Whether any of these processes maps the control block (for this one, in a mapping
  // other than this end's), or may: its maps cannot be read.
  bool mappedByAnyOf(const std::vector<pid_t>& processes) const;
  // Whether "ref" counts ends beyond ours (wire-only ones, or dead ones of ours not
  // swept yet), read without "mutex"; and "ref" itself, whose changes tell that an
  // end came or went.
  bool countsBeyondOurs() const;
  std::uint32_t counted() const;
  // Under "mutex", once no process but this end maps the control block: the ends
  // "ref" counts beyond ours are all gone. Their counts and an "id" of theirs are
  // forgotten, and with them whatever the queues hold, all of it from or for them.
  void forgetUnmappedEnds();

  // Makes the feature bits visible to our peers; the advertised ones otherwise.
  void publishFeatures(std::uint64_t features);
  std::uint64_t advertisedFeatures() const;

 private:
  struct Attempt;
  bool tryAttach(const nkAttachRules& rules, Attempt& made, nkAttachFindings& findings);
  bool attachQueue(const std::string& queueName, nkPipeQueue& queue, const nkAttachRules& rules);
  void awaitMade(const std::string& objectName, const nkAttachRules& rules) const;
  void takeEndSlot();
  void connectBells();
  void drainWithin(nkPipeQueue& queue, const nkAttachRules& rules) const;
  [[noreturn]] void failHeld(const std::string& what, const nkAttachRules& rules) const;
  bool countOut();
  bool onlyThisEndMaps() const;
  void close() noexcept;
  void forget() noexcept;

  std::string pipeName;
  nkPipeObjectNames objectNames;
  std::uint64_t self = 0;
  std::unique_ptr<boost::interprocess::managed_shared_memory> controlBlock;
  std::uint64_t* id = nullptr;                               // borrowed, inside controlBlock
  std::uint32_t* ref = nullptr;                              // borrowed, inside controlBlock
  boost::interprocess::interprocess_mutex* mutex = nullptr;  // borrowed, inside controlBlock
  nkPipeEndsTable* table = nullptr;                          // borrowed, inside controlBlock
  nkPipeQueue receiveQueue;
  nkPipeQueue sendQueue;
  nkLivenessFile liveness;
  int endSlot = -1;
  bool secondary = false;
};

// What an end that watches the other side's lock knows of it: once an end of ours was
// seen there, a free lock means it is gone; before, it is unknown (a wire-only end).
class nkSideEvidence {
 public:
  nkLiveness look(nkPipeAttachment& attachment);
  void forget() { seen = false; }

 private:
  bool seen = false;
};

template <class Look>
nkMutexLook nkPipeAttachment::underMutex(Look look) {
  try {
    if (!nkTryLockUnlessLost(*mutex)) return nkMutexLook::Busy;
  } catch (const boost::interprocess::interprocess_exception&) {
    return nkMutexLook::Lost;
  }
  std::lock_guard<boost::interprocess::interprocess_mutex> holding(*mutex, std::adopt_lock);
  look();
  return nkMutexLook::Done;
}
