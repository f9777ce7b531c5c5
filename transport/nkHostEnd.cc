#include "nkHostEnd.h"

#include <algorithm>

#include "nkPipeMessage.h"

namespace {

// A reply looks at its peer fully (dead ends of ours included) this often, in chunks,
// beside the cheap look at "id" after every chunk.
constexpr std::uint64_t kChunksPerPeerLook = 64;

}  // namespace

nkAttachRules nkHostEnd::rules() const {
  nkAttachRules rules;
  rules.asHost = true;
  rules.makesOnly = makesOwnObjects;
  return rules;
}

// Asked before the look at the peer: a peer that dies between the two is then still
// forgotten by this look, its queued replies drained, before the wait ends. A wait
// that sees no progress also looks whether the pipe is lost and, while ends beyond
// ours are counted, who maps it, as an idle poll does: an update that goes on with a
// reply does not poll.
bool nkHostEnd::peerGoneAtLook() {
  watch.checkObjects();
  const bool dead = watch.otherSide() == nkLiveness::Dead;
  if (watch.look() || dead) return true;
  // A wire-only peer shows no death but the OS's, asked once the look has swept the
  // dead ends of ours; a peer it finds gone has its "id" cleared for the next look.
  return watch.lookAtMappersWhenDue() && watch.look();
}

bool nkHostEnd::Replies::leftAfterChunk(std::uint64_t sent) {
  return (end.watch.idChanged() || sent % kChunksPerPeerLook == 0) && end.watch.peerLeft();
}

nkWaitEnd nkHostEnd::send(nkPipeMessage& message, nkTimeout perChunk) {
  // A secondary side sends to whichever end opened first, which no "id" names.
  if (attachment.secondarySide()) return channel.send(message, perChunk, requests);
  // A reply to a peer that has left would be read by the next one.
  if (message.encodable() && !watch.mayReply()) return nkWaitEnd::OtherSideGone;
  return channel.send(message, perChunk, replies);
}

nkWaitEnd nkHostEnd::receive(nkPipeMessage& message, nkTimeout perChunk) {
  const nkWaitEnd end = channel.receive(message, perChunk, requests);
  if (end == nkWaitEnd::Completed) watch.tookMessage();
  return end;
}

nkMoveResult nkHostEnd::sendSome(nkOutgoingMessage& message, const nkMoveBudget& budget) {
  if (attachment.secondarySide()) return channel.sendSome(message, budget, requests);
  if (message.message.encodable()) {
    // A peer taken for another by a look between two moves has left as well.
    const bool toAnother = message.addressed ? message.addressee != watch.peerServed() : !watch.mayReply();
    if (toAnother) return {nkMoveEnd::OtherSideGone, 0};
    message.addressed = true;
    message.addressee = watch.peerServed();
  }
  return channel.sendSome(message, budget, replies);
}

nkMoveResult nkHostEnd::receiveSome(nkPipeMessage& message, const nkMoveBudget& budget) {
  // A peer that came since the last look cannot send the rest of a message that the
  // one before began: that message is given up before a chunk of the newcomer's is
  // taken for its rest, and the newcomer's request then starts afresh. A peer that
  // left with nobody after it may have sent the rest before it closed.
  if (message.cursor && !attachment.secondarySide() && watch.idChanged() && watch.peerLeft() &&
      !restMayBeQueued(message)) {
    message.abandon();
    return {nkMoveEnd::OtherSideGone, 0};
  }
  const nkMoveResult moved = channel.receiveSome(message, budget, requests);
  if (moved.end == nkMoveEnd::Completed) watch.tookMessage();
  return moved;
}

bool nkHostEnd::restMayBeQueued(const nkPipeMessage& message) {
  if (watch.peerServed() != 0) return false;
  const std::uint64_t rest = message.size - message.receivedBytes();
  const std::uint64_t fewestChunks = std::max<std::uint64_t>(1, (rest + kChunkContentCapacity - 1) / kChunkContentCapacity);
  return attachment.receiving().count() >= fewestChunks;
}

std::uint64_t nkHostEnd::pendingMessages() {
  // The gauge reads the count without the queue's lock; chunks are always attributed
  // by a look that counts them first, under the lock.
  const bool lookDue = watch.idleLookDue();
  nkPipeQueue& queue = attachment.receiving();
  const std::uint64_t seen = queue.gauge().count();
  if (seen == 0 && !lookDue) return reportsNothing(0);
  if (lookDue) watch.checkObjects();
  // Taking a lock that a live process holds could wait for ever; the next poll looks again.
  if (queue.gauge().lockHeld()) return reportsNothing(seen, &queue.gauge());
  watch.look();
  // After the look's sweep of dead ends of ours, which the locks tell at once.
  if (lookDue) watch.lookAtMappersWhenDue();
  // A new peer waits until the replies queued for the one before can be drained.
  if (watch.changeWaiting()) return reportsNothing(seen, &attachment.sending().gauge());
  const std::uint64_t pending = queue.lockedCount();
  return pending == 0 ? reportsNothing(0) : pending;
}
