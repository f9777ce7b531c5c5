#include "nkPipeAttachment.h"

#include <mutex>
#include <utility>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/permissions.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include "nkLibraryFailure.h"
#include "nkPatience.h"
#include "nkPipeEndsTable.h"
#include "nkPipeError.h"
#include "nkPipeMessage.h"
#include "nkProcessMaps.h"
#include "nkPipeSweeper.h"

namespace bip = boost::interprocess;

namespace {

// Scripts and frames cross the pipe: no other local user may read or drive it.
bip::permissions ownerOnly() {
  bip::permissions permissions;
  permissions.set_permissions(0600);
  return permissions;
}

// Objects that vanish or reappear under an open make it start again, but not for ever.
constexpr int kMaxAttachAttempts = 100;
// A close gives up sooner, since the sweep of a later open or look repairs what it
// leaves, and a stop must end the process promptly.
constexpr nkTimeout kCloseLockPatience = nkTimeout::of(std::chrono::milliseconds(500));

[[noreturn]] void vanished(const std::string& pipeName) {
  nkFailPipe(nkPipeErrc::noPipe, "pipe " + pipeName + " vanished while attaching");
}

[[noreturn]] void nameTaken(const std::string& objectName) {
  nkFailPipe(nkPipeErrc::nameTaken, "shared object " + objectName + " exists already, and this end makes its own");
}

}  // namespace

// What one try of an open made, so that a failure removes that and nothing else.
struct nkPipeAttachment::Attempt {
  bool createdBlock = false;
  bool createdFirstQueue = false;
  bool createdSecondQueue = false;
};

nkPipeAttachment::nkPipeAttachment() noexcept = default;

nkPipeAttachment::~nkPipeAttachment() { close(); }

nkPipeAttachment::nkPipeAttachment(nkPipeAttachment&& other) noexcept { *this = std::move(other); }

nkPipeAttachment& nkPipeAttachment::operator=(nkPipeAttachment&& other) noexcept {
  if (this == &other) return *this;
  close();
  pipeName = std::move(other.pipeName);
  objectNames = std::move(other.objectNames);
  self = other.self;
  controlBlock = std::move(other.controlBlock);
  id = other.id;
  ref = other.ref;
  mutex = other.mutex;
  table = other.table;
  receiveQueue = std::move(other.receiveQueue);
  sendQueue = std::move(other.sendQueue);
  liveness = std::move(other.liveness);
  endSlot = other.endSlot;
  secondary = other.secondary;
  other.forget();
  return *this;
}

nkPipeAttachment nkPipeAttachment::attach(const std::string& pipeName, std::uint64_t identity,
                                          const nkAttachRules& rules, nkAttachFindings& findings) {
  nkPipeAttachment attachment;
  attachment.pipeName = pipeName;
  attachment.objectNames = nkPipeObjectsOf(pipeName);
  attachment.self = identity;
  for (int attempt = 1;; ++attempt) {
    Attempt made;
    try {
      if (attachment.tryAttach(rules, made, findings)) return attachment;
    } catch (...) {
      const nkPipeObjectNames& objects = attachment.objectNames;
      if (made.createdBlock) ::shm_unlink(("/" + objects.controlBlock).c_str());
      if (made.createdFirstQueue) ::shm_unlink(("/" + objects.firstQueue).c_str());
      if (made.createdSecondQueue) ::shm_unlink(("/" + objects.secondQueue).c_str());
      attachment.forget();
      throw;
    }
    attachment.forget();
    if (attempt == kMaxAttachAttempts)
      nkFailPipe(nkPipeErrc::objectsKeepChanging, "pipe " + pipeName + ": its objects keep changing");
  }
}

// One try: false when the objects changed under it and the open must start again.
// Until it has counted itself in, this end holds nothing that a close would count out.
bool nkPipeAttachment::tryAttach(const nkAttachRules& rules, Attempt& made, nkAttachFindings& findings) {
  const nkPipeObjectNames& objects = objectNames;
  const bool exists = nkCheckPipeObject(objects.controlBlock, nkPipeObjectKind::ControlBlock, rules.asHost);
  if (!exists && rules.joinsOnly) nkFailPipe(nkPipeErrc::noPipe, "no pipe " + pipeName);
  if (exists && rules.makesOnly) nameTaken(objects.controlBlock);
  const auto openLiveness = [&] {
    try {
      liveness = nkLivenessFile::open(objects.controlBlock);
      return true;
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::no_such_file_or_directory) throw;
      if (rules.joinsOnly) vanished(pipeName);
      return false;
    }
  };
  try {
    if (exists) {
      // The liveness file before the mapping: once the gate is held, the name still
      // at that file proves that the block mapped here is the same object, not the
      // one of an end that closed and removed it while a new end made another.
      if (!openLiveness()) return false;
      awaitMade(objects.controlBlock, rules);
      controlBlock = std::make_unique<bip::managed_shared_memory>(bip::open_only, objects.controlBlock.c_str());
    } else {
      controlBlock = std::make_unique<bip::managed_shared_memory>(bip::create_only, objects.controlBlock.c_str(),
                                                                   kControlBlockSize, nullptr, ownerOnly());
      made.createdBlock = true;
      if (!openLiveness()) return false;
    }
  } catch (const bip::interprocess_exception& error) {
    if (error.get_error_code() == bip::not_found_error || error.get_error_code() == bip::already_exists_error) {
      if (rules.joinsOnly) vanished(pipeName);
      if (rules.makesOnly) nameTaken(objects.controlBlock);
      return false;
    }
    nkFailFromLibrary(error, objects.controlBlock, false);
  }
  nkCheckPipeDescriptor(liveness.descriptor(), objects.controlBlock, nkPipeObjectKind::ControlBlock, rules.asHost);
  nkLivenessFile::Slot gate = liveness.slot(nkLivenessSlot::Gate);
  if (!nkTryWithin(rules.patience, rules.stop, [&] { return gate.try_lock(); }))
    failHeld("another process holds its gate (an end stopped in its open or close?)", rules);
  std::unique_lock<nkLivenessFile::Slot> deciding(gate, std::adopt_lock);
  // A close may have removed the block, and a new open made another, while this open
  // mapped it or waited for the gate.
  if (!nkStillAtName(nkIdentityOf(liveness.descriptor()), objects.controlBlock)) {
    // An end that only joins joins the new one; it gives up only when none is there.
    if (rules.joinsOnly && !nkCheckPipeObject(objects.controlBlock, nkPipeObjectKind::ControlBlock, rules.asHost))
      vanished(pipeName);
    return false;
  }

  nkFromLibrary(objects.controlBlock, false, [&] {
    id = controlBlock->find_or_construct<std::uint64_t>("id")(0);
    ref = controlBlock->find_or_construct<std::uint32_t>("ref")(0);
    mutex = controlBlock->find_or_construct<bip::interprocess_mutex>("mutex")();
    table = nkEndsTableIn(*controlBlock, true);
  });
  if (!id || !ref || !mutex || !table)
    nkFailPipe(nkPipeErrc::noRoom, "shared object " + objects.controlBlock + ": no room in the control block");

  bool locked = false;
  try {
    locked = nkTryWithin(rules.patience, rules.stop, [&] { return nkTryLockUnlessLost(*mutex); });
  } catch (const bip::interprocess_exception& error) {
    // A holder of "mutex" died: no end can count on this block again, so it goes.
    if (!rules.joinsOnly) ::shm_unlink(("/" + objects.controlBlock).c_str());
    nkFailFromLibrary(error, objects.controlBlock, false);
  }
  if (!locked) failHeld("another end holds its \"mutex\" (an end stopped in its open or close?)", rules);
  std::unique_lock<bip::interprocess_mutex> counting(*mutex, std::adopt_lock);
  nkSweepDeadEnds(*table, liveness, *id, *ref, -1);
  if (!made.createdBlock && (*ref == 0 || nkWireOnlyEnds(*table, *ref) != 0)) {
    const nkObjectUse users = othersMapping();
    if (*ref == 0 && users == nkObjectUse::InUse) {
      // An end that maps the block but is not counted yet is still making it, and
      // counts itself in once it has "mutex": this end joins it. No end counted holds
      // "id".
      *id = 0;
    } else if (*ref == 0 || users == nkObjectUse::Unused) {
      // No end lives that counts itself in: whatever is here was left by ends that are gone.
      if (rules.joinsOnly) nkFailPipe(nkPipeErrc::noPipe, "no end has pipe " + pipeName + " open");
      nkRemovePipeObjects(pipeName);
      return false;
    }
  }
  // A host of ours that left tells about that host only: a wire-only end may serve now.
  const bool hostLives = nkHostEndLives(*table, liveness);
  if (rules.needsAHost && table->host.load() != 0 && !hostLives && nkWireOnlyEnds(*table, *ref) == 0)
    nkFailPipe(nkPipeErrc::hostLeft, "the host of pipe " + pipeName + " has left");
  if (rules.asHost && hostLives) nkFailPipe(nkPipeErrc::anotherHost, "another host has pipe " + pipeName + " open");
  // Requests queued for a host of another process that left are run by this one only
  // while a wire-only sender is still there ("id" set and not one of ours; one found
  // dead above has no "id" any more): a peer of ours takes its host's leave for the end
  // and sends nothing for a next host, so nobody waits for the answers to what it had
  // queued. A host that reopens its own end keeps them.
  const bool earlierHost = rules.asHost && table->host.load() != 0 && table->hostProcess.load() != ::getpid();
  const bool senderGone = *id == 0 || nkIdentityOfOurs(*table, *id);

  made.createdFirstQueue = attachQueue(objects.firstQueue, receiveQueue, rules);
  made.createdSecondQueue = attachQueue(objects.secondQueue, sendQueue, rules);
  const bool takesSecondary = !made.createdFirstQueue && *id == 0;
  if (rules.secondaryOnly && !takesSecondary)
    nkFailPipe(nkPipeErrc::secondarySideTaken, "another peer holds the secondary side of pipe " + pipeName);
  // Before this end counts itself in, so that a queue that fails here leaves no trace
  // of it. What the host queued before this peer came answers an earlier peer.
  if (rules.drainsOnJoin || (earlierHost && senderGone)) drainWithin(takesSecondary ? sendQueue : receiveQueue, rules);

  takeEndSlot();
  nkLivenessFile::Slot side =
      liveness.slot(takesSecondary ? nkLivenessSlot::SecondarySide : nkLivenessSlot::PrimarySide);
  if (!nkTryWithin(rules.patience, rules.stop, [&] { return side.try_lock_shared(); }))
    failHeld("another process holds the lock of its side", rules);
  if (made.createdFirstQueue) *id = 0;
  if (takesSecondary) *id = self;
  ++*ref;
  const std::uint64_t bit = std::uint64_t(1) << endSlot;
  table->used |= bit;
  if (takesSecondary) table->secondary |= bit;
  table->identity[endSlot] = self;
  secondary = takesSecondary;
  if (secondary) std::swap(receiveQueue, sendQueue);
  connectBells();

  if (rules.asHost) {
    table->hostProcess.store(::getpid());
    table->host.store(self);
    // What this end advertised before goes with it into a pipe it makes anew.
    table->features.store(rules.features);
    // A sign for a quick look only; a process that planted it must not stop the host.
    liveness.slot(nkLivenessSlot::Host).try_lock();
  }
  findings.hostProcessSeen = hostLives ? table->hostProcess.load() : 0;
  findings.idSeen = *id;
  return true;
}

bool nkPipeAttachment::attachQueue(const std::string& queueName, nkPipeQueue& queue, const nkAttachRules& rules) {
  for (int attempt = 1; attempt <= kMaxAttachAttempts; ++attempt) {
    if (nkCheckPipeObject(queueName, nkPipeObjectKind::Queue, rules.asHost)) {
      if (rules.makesOnly) nameTaken(queueName);
      try {
        awaitMade(queueName, rules);
        queue = nkPipeQueue(std::make_unique<bip::message_queue>(bip::open_only, queueName.c_str()), queueName);
        return false;
      } catch (const bip::interprocess_exception& error) {
        if (error.get_error_code() != bip::not_found_error) nkFailFromLibrary(error, queueName, false);
      }
    }
    if (rules.joinsOnly) vanished(pipeName);
    try {
      queue = nkPipeQueue(std::make_unique<bip::message_queue>(bip::create_only, queueName.c_str(), kQueueDepth,
                                                               kQueueMessageSize, ownerOnly()),
                          queueName);
      return true;
    } catch (const bip::interprocess_exception& error) {
      if (error.get_error_code() == bip::already_exists_error) {
        if (rules.makesOnly) nameTaken(queueName);
        continue;
      }
      // The failed create made the name and left it sized 0 or 1.
      ::shm_unlink(("/" + queueName).c_str());
      nkFailFromLibrary(error, queueName, false);
    }
  }
  nkFailPipe(nkPipeErrc::objectsKeepChanging, "shared object " + queueName + " can be neither opened nor created");
}

// An open that gave up on a lock held past its patience, or at a stop.
void nkPipeAttachment::failHeld(const std::string& what, const nkAttachRules& rules) const {
  nkFailPipe(nkPipeErrc::lockHeld, "pipe " + pipeName + ": " + what + " (waited up to " +
                                       std::to_string(rules.patience.milliseconds().count()) + " ms)");
}

// Empties `queue` during an open, once no live process holds its lock, which one stopped
// inside a queue operation would hold for ever.
void nkPipeAttachment::drainWithin(nkPipeQueue& queue, const nkAttachRules& rules) const {
  if (!nkTryWithin(rules.patience, rules.stop, [&] { return !queue.gauge().lockHeld(); }))
    failHeld("another process holds the lock of queue " + queue.name(), rules);
  queue.drain();
}

// A maker that lives finishes within moments; one that died or stopped half-way would
// hold the library's open for minutes.
void nkPipeAttachment::awaitMade(const std::string& objectName, const nkAttachRules& rules) const {
  if (!nkTryWithin(rules.patience, rules.stop, [&] { return nkPipeObjectMade(objectName); }))
    nkFailPipe(nkPipeErrc::unfinishedObject,
               "shared object " + objectName +
                   " is unfinished: the process making it stopped or died half-way (remove it if none is making it)");
}

void nkPipeAttachment::takeEndSlot() {
  for (int index = 0; index < kMaxOurEnds; ++index) {
    if (table->used & (std::uint64_t(1) << index)) continue;
    if (liveness.endSlot(index).try_lock()) {
      endSlot = index;
      return;
    }
  }
  nkFailPipe(nkPipeErrc::noRoom, "pipe " + pipeName + ": no room for another end");
}

// Under the gate: takes this end out of "ref" and the table; true when no end is left.
bool nkPipeAttachment::countOut() {
  try {
    if (!nkTryWithin(kCloseLockPatience, nullptr, [&] { return nkTryLockUnlessLost(*mutex); })) return false;
  } catch (const bip::interprocess_exception&) {
    // A holder of "mutex" died: nobody can count any more, only our ends tell.
    return !liveness.allEnds().heldByOthers();
  }
  std::lock_guard<bip::interprocess_mutex> counting(*mutex, std::adopt_lock);
  if (*id == self) *id = 0;
  if (table->host.load() == self) table->features.store(0);
  if (*ref > 0) --*ref;
  const std::uint64_t bit = std::uint64_t(1) << endSlot;
  table->used &= ~bit;
  table->secondary &= ~bit;
  table->identity[endSlot] = 0;
  nkSweepDeadEnds(*table, liveness, *id, *ref, -1);
  // Counts left beyond ours are stale once nobody else maps the block: this end is
  // the last.
  return *ref == 0 || (nkWireOnlyEnds(*table, *ref) == *ref && onlyThisEndMaps());
}

bool nkPipeAttachment::onlyThisEndMaps() const { return othersMapping() == nkObjectUse::Unused; }

void nkPipeAttachment::close() noexcept {
  if (usable() && endSlot >= 0) {
    try {
      // An end that cannot count itself out in time is swept as dead later: its end
      // lock drops with the liveness file below.
      nkLivenessFile::Slot gate = liveness.slot(nkLivenessSlot::Gate);
      if (nkTryWithin(kCloseLockPatience, nullptr, [&] { return gate.try_lock(); })) {
        std::lock_guard<nkLivenessFile::Slot> deciding(gate, std::adopt_lock);
        if (countOut()) nkRemovePipeObjects(pipeName);
      }
    } catch (...) {
      // A destructor reports nothing and goes on releasing what it holds.
    }
  }
  forget();
}

// Releases this process's hold on the objects without counting out.
void nkPipeAttachment::forget() noexcept {
  controlBlock.reset();
  sendQueue = nkPipeQueue();
  receiveQueue = nkPipeQueue();
  id = nullptr;
  ref = nullptr;
  mutex = nullptr;
  table = nullptr;
  liveness = nkLivenessFile();
  endSlot = -1;
  secondary = false;
}

std::uint64_t nkPipeAttachment::currentPeer() const { return __atomic_load_n(id, __ATOMIC_SEQ_CST); }

pid_t nkPipeAttachment::recordedHostProcess() const { return table->hostProcess.load(); }

bool nkPipeAttachment::hostEndLives() const { return nkHostEndLives(*table, liveness); }

bool nkPipeAttachment::otherSideLockHeld() const {
  return liveness.slot(secondary ? nkLivenessSlot::PrimarySide : nkLivenessSlot::SecondarySide).heldByOthers();
}

bool nkPipeAttachment::otherSideRecorded() const {
  const std::uint64_t ours = table->used.load() & ~(std::uint64_t(1) << endSlot);
  return (secondary ? (ours & ~table->secondary) : (ours & table->secondary)) != 0;
}

bool nkPipeAttachment::sweepDeadEnds() {
  nkSweepDeadEnds(*table, liveness, *id, *ref, endSlot);
  return *ref == 1;
}

void nkPipeAttachment::becomePrimarySide() {
  receiveQueue.drain();
  sendQueue.drain();
  std::swap(receiveQueue, sendQueue);
  table->secondary &= ~(std::uint64_t(1) << endSlot);
  if (*id == self) *id = 0;
  liveness.slot(nkLivenessSlot::SecondarySide).unlock_shared();
  // Evidence for the other side's waits only; a planted lock must not stop the host.
  liveness.slot(nkLivenessSlot::PrimarySide).try_lock_shared();
  secondary = false;
  connectBells();
}

// Whatever this end moves, in either queue, is for the other side: a chunk to read or
// room to write.
void nkPipeAttachment::connectBells() {
  nkDoorbell* other = &table->bells[secondary ? 0 : 1];
  receiveQueue.ringsAfterMoves(other);
  sendQueue.ringsAfterMoves(other);
}

nkDoorbell& nkPipeAttachment::ownBell() const { return table->bells[secondary ? 1 : 0]; }

void nkPipeAttachment::checkObjectsAtNames() const {
  const auto check = [&](const nkObjectIdentity& identity, const std::string& objectName) {
    if (identity.inode != 0 && !nkStillAtName(identity, objectName))
      nkFailPipe(nkPipeErrc::objectsReplaced,
                 "pipe " + pipeName + ": shared object " + objectName +
                     " is no longer the one this end uses (removed, or made anew by another process)");
  };
  check(nkIdentityOf(liveness.descriptor()), objectNames.controlBlock);
  check(receiveQueue.gauge().identity(), receiveQueue.name());
  check(sendQueue.gauge().identity(), sendQueue.name());
}

nkObjectUse nkPipeAttachment::othersMapping(std::vector<pid_t>* users) const {
  return nkObjectUsers(liveness.descriptor(), {controlBlock->get_address()}, users);
}

bool nkPipeAttachment::mappedByAnyOf(const std::vector<pid_t>& processes) const {
  const nkObjectIdentity block = nkIdentityOf(liveness.descriptor());
  nkMapsReader reader;
  for (const pid_t process : processes) {
    const bool self = process == ::getpid();
    const std::vector<const void*> own = self ? std::vector<const void*>{controlBlock->get_address()}
                                              : std::vector<const void*>{};
    if (reader.look(std::to_string(process), block, own) != nkProcessMapping::NoMapping) return true;
  }
  return false;
}

bool nkPipeAttachment::countsBeyondOurs() const { return nkWireOnlyEnds(*table, counted()) != 0; }

std::uint32_t nkPipeAttachment::counted() const { return __atomic_load_n(ref, __ATOMIC_SEQ_CST); }

void nkPipeAttachment::forgetUnmappedEnds() {
  if (!nkIdentityOfOurs(*table, *id)) *id = 0;
  *ref = static_cast<std::uint32_t>(__builtin_popcountll(table->used.load()));
  receiveQueue.drain();
  sendQueue.drain();
}

void nkPipeAttachment::publishFeatures(std::uint64_t features) { table->features.store(features); }

std::uint64_t nkPipeAttachment::advertisedFeatures() const { return table->features.load(); }

// ---- nkSideEvidence

nkLiveness nkSideEvidence::look(nkPipeAttachment& attachment) {
  if (attachment.otherSideLockHeld()) {
    seen = true;
    return nkLiveness::Alive;
  }
  // Free: any end of ours recorded on that side has died. An end stopped while it
  // holds "mutex" must not stop this one: no news this time.
  const nkMutexLook looked = attachment.underMutex([&] {
    if (attachment.otherSideRecorded()) seen = true;
  });
  if (looked == nkMutexLook::Lost) return nkLiveness::Dead;
  return seen ? nkLiveness::Dead : nkLiveness::Unknown;
}
