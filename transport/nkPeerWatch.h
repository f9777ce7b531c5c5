#pragma once

#include <chrono>
#include <cstdint>

#include <vector>

#include "nkPipeAttachment.h"

// A host's watch of its peer over one attachment, which it borrows: who the peer is,
// which queued requests are whose, when the peer has left or died, and when the host
// may take the primary side. Host ends only.
//
// - When the secondary "id" changes or clears (a clean leave, a new peer) or its end
//   of ours died, the replies the host had queued are drained, a reply in progress
//   is abandoned (a send looks at "id" before every chunk), and a reply to a request
//   of a peer that has left is not sent, so that the next peer reads only answers to
//   its own requests. Requests stay: a script sent just before its peer left still
//   runs, but its outcome goes nowhere. Which requests a peer that left had queued is
//   known from the queue's count at the last look that still showed that peer's "id";
//   a request that arrived after that look is taken for the new peer's.
// - A host that had to take the secondary side (a wire-only end opened first) takes
//   the primary side once it is the only end counted in "ref", so that a host ends up
//   as the host and the next peer joins by the wire's rules.
// - Ends that show none of our evidence (wire-only ones) are told dead by the OS:
//   while "ref" counts ends beyond ours, an idle host looks who maps the control
//   block when "ref" or "id" changed, and else once none of the processes that did
//   at the last look maps it any more (those few are read a tenth of a second apart);
//   a wait that sees no progress may look too. Once no process but the host maps it,
//   the ends counted beyond ours are gone: their counts and "id" are cleared and what
//   they queued and was queued for them dropped, so that the next peer takes the
//   secondary side and a host that had to take it takes the primary side.
// - A "mutex" whose holder died loses the pipe: look() throws lockLost, and the end
//   is opened anew by whoever owns it; nothing is reattached here.
class nkPeerWatch {
 public:
  explicit nkPeerWatch(nkPipeAttachment& attachment) : attachment(attachment) {}
  nkPeerWatch(const nkPeerWatch&) = delete;
  nkPeerWatch& operator=(const nkPeerWatch&) = delete;

  // From the open's findings: the peer already there, if any.
  void start(const nkAttachFindings& findings);

  // Dead ends of ours forgotten, the primary side taken when due, and a secondary
  // "id" that changed means the peer it served is gone: true when it is.
  bool look();
  // A change seen now, or one seen before that still waits to be taken.
  bool peerLeft() { return look() || changeWaits; }
  // Whether a reply now would reach the peer that asked (primary side only).
  bool mayReply();
  // The peer watched now (its "id"), 0 for none.
  std::uint64_t peerServed() const { return watchedPeer; }
  // Whether "id" differs from the peer watched: one load.
  bool idChanged() const { return attachment.currentPeer() != watchedPeer; }
  // Whether a new "id" waits to be taken because the replies cannot be drained yet.
  bool changeWaiting() const { return changeWaits; }
  nkLiveness otherSide() { return evidence.look(attachment); }

  // Who sent the chunks the host takes, and so whom its next reply is for.
  void tookChunk(bool firstOfMessage);
  void tookMessage();

  // An idle host's polls look at its peer when "id" changes and otherwise at most
  // once per interval, so that polling an empty queue stays as cheap as counting it.
  bool idleLookDue();
  // Throws when the objects are lost to this end (a queue's lock lost with its holder,
  // an object replaced at its name); the names are looked at only now and then.
  void checkObjects();

  // At an idle look, after look(): the look at who maps the control block when it is
  // due (see above), else at most a clock reading. True when it found the ends counted
  // beyond ours gone (as forgetEndsNobodyMaps).
  bool lookAtMappersWhenDue();
  // That look now, for a wait that sees no progress: true when the ends counted
  // beyond ours were found gone and forgotten, so that the next look sees the peer
  // gone. False also when another end holds "mutex" (the look is then due again).
  bool forgetEndsNobodyMaps();

 private:
  void forget();
  // Whether this look sweeps the dead ends of ours: at most once per interval, but
  // always while this end waits to take the primary side.
  bool sweepDue();
  // The part of a look after the sweep: a new "id" taken, with the chunks `waiting`
  // at the look's start attributed.
  bool tookChange(std::uint64_t waiting);

  nkPipeAttachment& attachment;
  nkSideEvidence evidence;
  std::uint64_t watchedPeer = 0;
  std::uint64_t askingPeer = 0;  // the peer that sent the last request, 0 for one that left
  // Of the chunks at the head of the receive queue: how many were queued while the
  // watched peer was there, and how many of those a peer that has left queued.
  std::uint64_t attributedChunks = 0;
  std::uint64_t staleChunks = 0;
  // A new "id" seen while the replies could not be drained; the next look takes it.
  bool changeWaits = false;
  std::uint32_t idlePolls = 0;
  std::chrono::steady_clock::time_point nextIdleLook{};
  std::chrono::steady_clock::time_point nextSweep{};
  // The processes that mapped the control block at the last look at its mappers, and
  // what "ref" and "id" were then; `mappersSeen` is false until a look stands. Mappings
  // that the maps could not place (only the page's count showed them) are looked
  // for again ever less often.
  std::vector<pid_t> mappers;
  bool mappersSeen = false;
  std::uint32_t refAtMappersLook = 0;
  std::uint64_t idAtMappersLook = 0;
  std::chrono::steady_clock::time_point nextMappersLook{};
  std::chrono::milliseconds unplacedInterval{0};
  std::chrono::steady_clock::time_point nextObjectsLook{};
  // Who sent the message being received, as far as the counts above tell.
  static constexpr std::uint64_t kSenderUnknown = ~std::uint64_t(0);
  std::uint64_t messageSender = kSenderUnknown;
};
