#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "nkChunkChannel.h"
#include "nkPipeAttachment.h"
#include "nkPipeEndTypes.h"
#include "nkPipeEndsTable.h"
#include "nkTimeout.h"

// One end of a pipe, as nkMessagePipe holds it: an attachment and the chunk channel
// over its queues, and what the end's purpose (nkPipeRole) makes of the other side.
// A subclass says how it attaches (rules, attached) and how it judges the other side,
// and moves or counts chunks otherwise than this base only where its role asks (a
// host's watch of its peer); the base owns the settings every end shares. Operations
// other than attach need an attachment that is usable(); the facade refuses them
// otherwise. One thread at a time.
class nkPipeEnd {
 public:
  explicit nkPipeEnd(std::string pipeName) : pipeName(std::move(pipeName)) {}
  virtual ~nkPipeEnd() = default;
  nkPipeEnd(const nkPipeEnd&) = delete;
  nkPipeEnd& operator=(const nkPipeEnd&) = delete;

  // Throws std::system_error (nkPipeError.h, or errno); a failed attach leaves the
  // end as it was, and it may try again.
  void attach();

  const nkPipeAttachment& attachmentHeld() const { return attachment; }

  // As any end moves and counts chunks: a wait ends once otherSide() says Dead.
  virtual nkWaitEnd send(nkPipeMessage& message, nkTimeout perChunk) {
    return channel.send(message, perChunk, deathWatch);
  }
  virtual nkWaitEnd receive(nkPipeMessage& message, nkTimeout perChunk) {
    return channel.receive(message, perChunk, deathWatch);
  }
  virtual nkMoveResult sendSome(nkOutgoingMessage& message, const nkMoveBudget& budget) {
    return channel.sendSome(message, budget, deathWatch);
  }
  virtual nkMoveResult receiveSome(nkPipeMessage& message, const nkMoveBudget& budget) {
    return channel.receiveSome(message, budget, deathWatch);
  }
  virtual std::uint64_t pendingMessages();
  // For a loop that found nothing to do, as a host's between its polls: sleeps until
  // a chunk comes that the last poll did not find, the other side moves after a move
  // ran out of patience, something the role watches changes, a peer of ours rings or
  // the stop flag rises (true), or until `limit` passes (false). A chunk that the last poll found and could not take is no news
  // while the lock that kept it from taking it stays held (a stopped process may
  // hold it for ever): the sleep goes on.
  bool awaitActivity(nkTimeout limit);
  // The same over several ends, for a host that serves several pipes from one thread:
  // true at the first news on any of them or once *stop rises. At most
  // kMaxBellsInGroup ends (nkBellGroup.h), each usable().
  static bool awaitActivityOfAny(nkPipeEnd* const* ends, std::size_t count, nkTimeout limit,
                                 const std::atomic<bool>* stop);
  // What awaitActivity waits for, looked at once (the stop flag aside): a few loads.
  bool hasNews();
  virtual nkLiveness otherSide() = 0;
  virtual bool otherSideMayReturn() const { return false; }

  void setStallLimit(nkTimeout limit) { channel.setStallLimit(limit); }
  void setStopFlag(const std::atomic<bool>* flag);
  void setOpenPatience(nkTimeout patience) { openPatience = patience; }
  void advertise(std::uint64_t features);
  std::uint64_t advertisedFeatures() const;

 protected:
  // What this end's purpose asks of the open, beside the shared settings.
  virtual nkAttachRules rules() const = 0;
  virtual void attached(const nkAttachFindings& findings) = 0;
  // What a sleep of awaitActivity looks at beside the queue, a load or two: true when
  // the role has news for the next poll.
  virtual bool newsAtGlance() { return false; }
  // A poll that reports nothing says what it saw: the count read when deciding (0, or
  // chunks it could not take), since a chunk that came after it is news, and the queue
  // whose held lock kept it from taking them, whose release is news too.
  std::uint64_t reportsNothing(std::uint64_t countSeen, const nkQueueGauge* heldBy = nullptr) {
    idleCount = countSeen;
    idleBlocker = heldBy;
    return 0;
  }
  nkPipeAttachment attachment;
  nkChunkChannel channel{attachment};

 private:
  struct DeathWatch final : nkChannelWatch {
    explicit DeathWatch(nkPipeEnd& end) : end(end) {}
    bool goneAtLook() override { return end.otherSide() == nkLiveness::Dead; }
    nkPipeEnd& end;
  };
  DeathWatch deathWatch{*this};

  std::string pipeName;
  // Unique among the ends on this machine.
  std::uint64_t identity = nkNewEndIdentity();
  nkTimeout openPatience = kPipeOpenPatience;
  const std::atomic<bool>* stopFlag = nullptr;
  std::uint64_t ownFeatures = 0;
  std::uint64_t idleCount = 0;
  const nkQueueGauge* idleBlocker = nullptr;  // borrowed from the attachment
};

// An end as the wire describes it and nothing more: it makes what is missing, takes
// whichever side the wire gives it, and judges the other side by its side's lock.
class nkRawEnd final : public nkPipeEnd {
 public:
  using nkPipeEnd::nkPipeEnd;
  nkLiveness otherSide() override { return evidence.look(attachment); }

 private:
  nkAttachRules rules() const override { return {}; }
  void attached(const nkAttachFindings&) override { evidence.forget(); }

  nkSideEvidence evidence;
};
