#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "nkPipeEndTypes.h"
#include "nkPipeMessage.h"
#include "nkPipeMove.h"
#include "nkTimeout.h"

class nkPipeEnd;

// One end of a two-way pipe between two processes, over three named shared objects:
// the control block N ("id", "ref", "mutex") and the queues N_1 and N_2. This is the
// interface the module and the wire fix; the work is done by the end's parts:
//   nkPipeAttachment.h  the objects, our liveness slot, counting in and out (RAII)
//   nkChunkChannel.h    chunks through the queues, and the one wait
//   nkPeerWatch.h       a host's watch of its peer (handover, dead ends, primary side)
//   nkHostEnd.h, nkPeerEnd.h, nkPipeEnd.h (raw)   the ends that combine them by role
// A closed end (never opened, or its open failed) holds no queue; an end closes only
// by being destroyed. One thread at a time.
//
// Evidence, never presumption: the wire's own signs ("ref", "id") are all that a
// wire-only end shows; our ends add evidence where only they look (nkLivenessFile.h,
// nkPipeEndsTable.h). The other side is Alive while an end of ours holds its lock,
// Dead once such an end was seen and none holds it any more, and Unknown when it never
// showed any; Unknown counts as alive for every wait. A forked child's copy of an end
// is inert: it neither reads nor writes, and its destructor touches no shared state.
//
// Failures are std::system_error with the pipe's own category (nkPipeError.h) or
// errno; nothing is written anywhere.
class nkMessagePipe {
 public:
  explicit nkMessagePipe(const std::string& name, nkPipeRole role = nkPipeRole::Any);
  virtual ~nkMessagePipe();
  nkMessagePipe(const nkMessagePipe&) = delete;
  nkMessagePipe& operator=(const nkMessagePipe&) = delete;

  // Attaches this end and settles its role. False when already open, and on failure,
  // which openFailure() then holds.
  bool open();
  // The same, but a failure throws std::system_error: noPipe when a peer finds no pipe
  // (or it vanished while attaching), hostLeft when our host of it left,
  // secondarySideTaken when a peer finds another peer there, anotherHost when a host
  // finds a live host end, lockHeld when another process holds a lock that the open
  // needs past the open patience (at once when the stop flag is raised), errno for the
  // rest. A close waits a shorter bound and, past it, leaves its count for the next
  // end's sweep.
  void attach();
  // Why the last open() returned false; empty after one that opened.
  const std::optional<std::system_error>& openFailure() const { return failure; }

  // Timeouts are in milliseconds and bound each chunk; 0 waits without limit while
  // the other side lives or is unknown. Every wait ends, false, once the other side is
  // known dead, stalls past the stall limit or the stop flag is raised; lastWaitEnd()
  // says which. A receive whose message in progress was refused returns false at once
  // when no further chunk waits. On an end that is not open they return false (0) and
  // touch nothing. A host end whose pipe is lost throws std::system_error (nkPipeLost
  // says which codes mean that) from these and from pendingMessages.
  bool send(nkPipeMessage& message, std::uint32_t timeout);
  bool sendData(const std::string& key, const void* data, std::uint64_t size, std::uint32_t timeout);
  bool receive(nkPipeMessage& message, std::uint32_t timeout);
  // The number of chunks waiting in the receive queue; never waits. A host end first
  // clears the traces of a peer that has left.
  std::uint64_t pendingMessages();
  // For a host's loop that found nothing to do: sleeps until a chunk comes that the
  // last pendingMessages did not report, a new peer comes, a peer of ours rings or
  // the stop flag rises (true), or until `limit` passes (false). A peer that knows
  // only the wire rings nothing: `limit` bounds how late its next message is seen.
  bool awaitActivity(nkTimeout limit);
  // The same over several ends at once, for a host that serves several pipes from one
  // thread: true at the first news on any of them (ends that are not open are passed
  // over) or once *stop rises, false once `limit` passed.
  static bool awaitActivityOfAny(const std::vector<nkMessagePipe*>& pipes, nkTimeout limit,
                                 const std::atomic<bool>* stop);

  // Moves that never hold the caller for the other side (nkPipeMove.h), with the rules
  // of send and receive: a host's reply goes only to the peer that asked, and the rest
  // of one whose peer leaves is given up (OtherSideGone). An end that is not open
  // moves nothing and ends OtherSideGone, a message in progress given up.
  nkMoveResult sendSome(nkOutgoingMessage& message, const nkMoveBudget& budget);
  nkMoveResult receiveSome(nkPipeMessage& message, const nkMoveBudget& budget);

  // For ever (the default) waits as the wire does. Otherwise a wait ends (Stalled)
  // when the other side, alive or unknown, has taken no chunk from our send queue and
  // sent none to us for that long; a slow but steady reader is never cut off.
  void setStallLimit(nkTimeout limit);
  // Every wait ends (Stopped) soon after *flag becomes true; null removes it. The
  // flag is read lock-free, so a signal handler may set it.
  void setStopFlag(const std::atomic<bool>* flag);
  // How long an open waits for a lock that another process holds (nkPipeEndTypes.h).
  static constexpr nkTimeout kDefaultOpenPatience = kPipeOpenPatience;
  void setOpenPatience(nkTimeout patience);
  nkWaitEnd lastWaitEnd() const { return waitEnd; }

  const std::string& name() const { return pipeName; }
  // How many ends "ref" counts (ours and others'), read without "mutex"; 0 when not open.
  std::uint32_t endsCounted() const;
  // "id", the identity of the end that holds the secondary side (0: none), read
  // without "mutex"; 0 when not open. Only compared, to tell that a peer left.
  std::uint64_t secondarySideIdentity() const;
  bool isOpen() const;
  bool isSecondarySide() const;
  // A forked child's copy of an open end, which neither reads nor writes.
  bool isInherited() const;
  // Dead on an end that is not open. Looking adds to the end's evidence.
  nkLiveness otherSide();
  // A peer's end: whether the host process it attached to still exists, so that a
  // host end that is Dead may be back (the host reopening its pipe).
  bool otherSideMayReturn() const;

  // Our host's end: makes the feature bits (nkPipeExtensions.h) visible to our peers,
  // now and after every later open of this end.
  void advertise(std::uint64_t features);
  // Our peer's end: the host's advertised bits; 0 for a host that advertises none.
  // A host end's bits go with it, when it closes or is swept as dead, so a wire-only
  // host that serves the name later is not taken for ours.
  std::uint64_t advertisedFeatures() const;

 private:
  bool usable() const;
  bool finish(nkWaitEnd end) {
    waitEnd = end;
    return end == nkWaitEnd::Completed;
  }

  std::string pipeName;
  std::unique_ptr<nkPipeEnd> end;
  std::optional<std::system_error> failure;
  nkWaitEnd waitEnd = nkWaitEnd::Completed;
};
