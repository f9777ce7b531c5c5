#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "nkPipeMove.h"

class nkMessagePipe;

// What the host's update carries from one call to the next, so that no call waits for
// the peer: the request being received and the replies queued for the last request.
// It is in one of three states:
// - Idle: nothing begun; the next update looks for a request.
// - Receiving: a request has begun and not ended; the next update takes more of it.
// - Replying: replies wait, in order, the first perhaps part-way; the next update
//   sends more of them. No request is taken meanwhile, so the requests that come wait
//   in the queue, in the order sent.
// A request or reply is given up only when its peer is known gone, or when it has not
// moved for the stall limit (0: never); giving up empties the ledger. The bytes of a
// reply queued with queueBytes are borrowed and must stay unchanged until the ledger
// is idle again; a step sends chunks of them in place, writing over a few bytes while
// the queue takes a chunk and putting them back before it returns. The pipe is passed
// to each step, never kept.
class nkReplyLedger {
 public:
  enum class State { Idle, Receiving, Replying };

  // How a step ended.
  enum class Step {
    Waiting,   // something is left for the next step
    Done,      // a whole request came, or the last reply went
    Nothing,   // no request waits
    PeerGone,  // what was in progress was given up (givenUp() names it): its peer died or left
    Stalled,   // the same, for not moving within the stall limit
    Refused,   // a reply the chunk format cannot carry was dropped; the rest go on
  };

  struct Request {
    std::string key;
    std::string value;
  };

  nkReplyLedger() = default;
  nkReplyLedger(const nkReplyLedger&) = delete;
  nkReplyLedger& operator=(const nkReplyLedger&) = delete;

  State state() const;

  // Idle or Receiving: takes what has come of a request within the budget. Done: the
  // request is moved into `request`, and the ledger is idle.
  Step receive(nkMessagePipe& pipe, const nkMoveBudget& budget, Request& request);

  // Queues a reply behind the others: the ledger is Replying.
  void queueText(std::string_view key, std::string_view value);
  void queueBytes(std::string_view key, std::uint8_t* bytes, std::uint64_t size);

  // Replying: sends what the pipe takes within the budget, reply after reply. Done:
  // every reply went, and the ledger is idle.
  Step reply(nkMessagePipe& pipe, const nkMoveBudget& budget);

  // What the last PeerGone, Stalled or Refused step, or abandon, gave up, as a report
  // names it.
  const std::string& givenUp() const { return lastGivenUp; }
  // Whether the last step moved any chunk.
  bool movedInLastStep() const { return lastStepMoved; }

  // Gives up whatever is in progress, as when the host closes its end: Idle. False
  // when it was idle already.
  bool abandon();

  void setStallLimit(std::chrono::milliseconds limit) { stallLimit = limit; }

 private:
  using Clock = std::chrono::steady_clock;

  // Notes a step's progress; true when what is in progress has now been unmoving for
  // the stall limit.
  bool stalledAfter(const nkMoveResult& moved);
  void giveUp(std::string what);
  // What is in progress, as a report names it.
  std::string inProgress() const;

  std::string key;
  std::string value;
  nkPipeMessage incoming = nkPipeMessage::intoStrings(key, value);
  std::deque<nkOutgoingMessage> replies;
  // Only the first reply moves, so they share one buffer for their chunks.
  nkChunkBuffer chunkBuffer;
  Clock::time_point lastMoved{};
  std::chrono::milliseconds stallLimit{0};
  std::string lastGivenUp;
  bool lastStepMoved = false;
};
