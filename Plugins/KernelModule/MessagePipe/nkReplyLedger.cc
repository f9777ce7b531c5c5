/*
 * Moves a request in and its replies out in steps bounded by a budget, keeping a half-done message
 * here between calls. The receiving step fills two strings through one incoming message and hands
 * them over once whole; the caller then queues replies, which the sending step takes from the
 * front of a deque. Both directions share one time of last progress, against which an unfinished
 * move is judged stalled.
 */
#include "nkReplyLedger.h"

#include <utility>

#include "nkMessagePipe.h"

namespace {

constexpr char kRequestInProgress[] = "a message from the peer";

}  // namespace

// Derived from the containers, not stored, so it cannot disagree with them; queued replies outrank
// a begun request.
nkReplyLedger::State nkReplyLedger::state() const {
  if (!replies.empty()) return State::Replying;
  return incoming.cursor ? State::Receiving : State::Idle;
}

nkReplyLedger::Step nkReplyLedger::receive(nkMessagePipe& pipe, const nkMoveBudget& budget, Request& request) {
  const nkMoveResult moved = pipe.receiveSome(incoming, budget);
  lastStepMoved = moved.chunks != 0;
  switch (moved.end) {
    case nkMoveEnd::Completed:
      request.key = std::move(key);
      request.value = std::move(value);
      // A moved-from string holds no promise; the next request starts from empty.
      key.clear();
      value.clear();
      return Step::Done;
    case nkMoveEnd::Nothing:
    case nkMoveEnd::Refused:
      return Step::Nothing;
    case nkMoveEnd::OtherSideGone:
      // The pipe has let the message go already.
      giveUp(kRequestInProgress);
      return Step::PeerGone;
    case nkMoveEnd::Unfinished:
      break;
  }
  if (!incoming.cursor) return Step::Nothing;
  if (!stalledAfter(moved)) return Step::Waiting;
  giveUp(inProgress());
  return Step::Stalled;
}

void nkReplyLedger::queueText(std::string_view replyKey, std::string_view replyValue) {
  // Only the first reply starts the stall clock, so time spent idle or carrying out the request
  // does not count against the peer.
  if (replies.empty()) lastMoved = Clock::now();
  replies.emplace_back(replyKey, replyValue, chunkBuffer);
}

void nkReplyLedger::queueBytes(std::string_view replyKey, std::uint8_t* bytes, std::uint64_t size) {
  if (replies.empty()) lastMoved = Clock::now();
  replies.emplace_back(replyKey, nkLentBytes{bytes, size}, chunkBuffer);
}

nkReplyLedger::Step nkReplyLedger::reply(nkMessagePipe& pipe, const nkMoveBudget& budget) {
  lastStepMoved = false;
  while (!replies.empty()) {
    nkOutgoingMessage& first = replies.front();
    const nkMoveResult moved = pipe.sendSome(first, budget);
    lastStepMoved = lastStepMoved || moved.chunks != 0;
    switch (moved.end) {
      case nkMoveEnd::Completed:
        replies.pop_front();
        lastMoved = Clock::now();
        continue;
      case nkMoveEnd::Refused:
        // Only this reply: the next step goes on with the rest.
        lastGivenUp = "the reply \"" + first.key() + "\"";
        replies.pop_front();
        return Step::Refused;
      case nkMoveEnd::OtherSideGone:
      case nkMoveEnd::Nothing:
        // The rest answers the same peer, so it goes too.
        giveUp(inProgress());
        return Step::PeerGone;
      case nkMoveEnd::Unfinished:
        if (!stalledAfter(moved)) return Step::Waiting;
        giveUp(inProgress());
        return Step::Stalled;
    }
  }
  return Step::Done;
}

bool nkReplyLedger::abandon() {
  if (state() == State::Idle) return false;
  giveUp(inProgress());
  return true;
}

// With a limit of 500 ms and the last chunk at 1000 ms, an empty step at 1499 ms returns false and
// one at 1500 ms true.
bool nkReplyLedger::stalledAfter(const nkMoveResult& moved) {
  const Clock::time_point now = Clock::now();
  if (moved.chunks != 0) {
    lastMoved = now;
    return false;
  }
  return stallLimit.count() != 0 && now - lastMoved >= stallLimit;
}

// Callers build `what` from inProgress() before the clearing below, after which it would say
// "nothing". Clearing the strings keeps a partial request out of the next one.
void nkReplyLedger::giveUp(std::string what) {
  lastGivenUp = std::move(what);
  incoming.abandon();
  key.clear();
  value.clear();
  replies.clear();
}

std::string nkReplyLedger::inProgress() const {
  switch (state()) {
    case State::Replying: return "the reply \"" + replies.front().key() + "\"";
    case State::Receiving: return kRequestInProgress;
    case State::Idle: break;
  }
  return "nothing";
}
