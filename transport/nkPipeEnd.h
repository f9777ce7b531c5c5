#pragma once

#include <atomic>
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
// A subclass says how it attaches (rules, attached) and how it sends, receives,
// counts and judges the other side; this base owns the settings every end shares.
// Operations other than attach need an attachment that is usable(); the facade
// refuses them otherwise. One thread at a time.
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

  virtual nkWaitEnd send(nkPipeMessage& message, nkTimeout perChunk) = 0;
  virtual nkWaitEnd receive(nkPipeMessage& message, nkTimeout perChunk) = 0;
  virtual std::uint64_t pendingMessages() = 0;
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
  // The chunks waiting, counted as any end counts them: lock-free first, and never by
  // taking a lock that a live process holds (a stopped one would keep it for ever).
  std::uint64_t countWaiting();

  nkPipeAttachment attachment;
  nkChunkChannel channel{attachment};

 private:
  std::string pipeName;
  // Unique among the ends on this machine.
  std::uint64_t identity = nkNewEndIdentity();
  nkTimeout openPatience = kPipeOpenPatience;
  const std::atomic<bool>* stopFlag = nullptr;
  std::uint64_t ownFeatures = 0;
};

// An end as the wire describes it and nothing more: it makes what is missing, takes
// whichever side the wire gives it, and judges the other side by its side's lock.
class nkRawEnd final : public nkPipeEnd, private nkChannelWatch {
 public:
  using nkPipeEnd::nkPipeEnd;

  nkWaitEnd send(nkPipeMessage& message, nkTimeout perChunk) override;
  nkWaitEnd receive(nkPipeMessage& message, nkTimeout perChunk) override;
  std::uint64_t pendingMessages() override { return countWaiting(); }
  nkLiveness otherSide() override { return evidence.look(attachment); }

 private:
  nkAttachRules rules() const override { return {}; }
  void attached(const nkAttachFindings&) override { evidence.forget(); }
  bool goneAtLook() override { return otherSide() == nkLiveness::Dead; }

  nkSideEvidence evidence;
};
