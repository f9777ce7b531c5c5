#pragma once

#include <string>
#include <utility>

#include "nkPeerWatch.h"
#include "nkPipeEnd.h"

// The one host end of ours on a name: it refuses to open beside a live host end of
// ours, records itself as the host and advertises its features to our peers, and
// watches its peer (nkPeerWatch.h) in every poll, wait and reply, so that a reply
// reaches only the peer that asked. A lost pipe (a lock lost with its holder, an
// object replaced at its name) is thrown as std::system_error (nkPipeLost) from the
// poll, the wait or the move that finds it; the end reattaches nothing itself.
class nkHostEnd final : public nkPipeEnd {
 public:
  // `makesOwnObjects`: a private channel's host, which makes every object itself and
  // refuses a name where one exists.
  nkHostEnd(std::string pipeName, bool makesOwnObjects)
      : nkPipeEnd(std::move(pipeName)), makesOwnObjects(makesOwnObjects) {}

  nkWaitEnd send(nkPipeMessage& message, nkTimeout perChunk) override;
  nkWaitEnd receive(nkPipeMessage& message, nkTimeout perChunk) override;
  // A reply goes, over as many moves as it takes, only to the peer that asked.
  nkMoveResult sendSome(nkOutgoingMessage& message, const nkMoveBudget& budget) override;
  nkMoveResult receiveSome(nkPipeMessage& message, const nkMoveBudget& budget) override;
  // Clears the traces of a peer that has left before it counts.
  std::uint64_t pendingMessages() override;
  nkLiveness otherSide() override { return watch.otherSide(); }

 private:
  nkAttachRules rules() const override;
  void attached(const nkAttachFindings& findings) override { watch.start(findings); }
  // A new "id" that a poll can take: a peer came or left.
  bool newsAtGlance() override {
    return !attachment.secondarySide() && watch.idChanged() && !watch.changeWaiting();
  }
  bool peerGoneAtLook();
  // Of a message begun by a peer that has left: whether no peer came after it and the
  // receive queue holds at least the chunks its rest takes.
  bool restMayBeQueued(const nkPipeMessage& message);

  // For requests, and for sends while this end is the secondary side.
  struct Requests final : nkChannelWatch {
    explicit Requests(nkHostEnd& end) : end(end) {}
    bool goneAtLook() override { return end.peerGoneAtLook(); }
    void tookChunk(bool first) override { end.watch.tookChunk(first); }
    nkHostEnd& end;
  };
  // For replies: a new "id" ends them at once, before a next peer can read what was
  // queued for the one that left.
  struct Replies final : nkChannelWatch {
    explicit Replies(nkHostEnd& end) : end(end) {}
    bool leftAtGlance() override { return end.watch.idChanged() && end.watch.peerLeft(); }
    bool goneAtLook() override { return end.peerGoneAtLook(); }
    bool leftAfterChunk(std::uint64_t sent) override;
    nkHostEnd& end;
  };

  bool makesOwnObjects;
  nkPeerWatch watch{attachment};
  Requests requests{*this};
  Replies replies{*this};
};
