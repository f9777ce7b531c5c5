#pragma once

#include <optional>

namespace nkpipe {

// What the host still owes a client, and so what the client's next request must take or
// skip before its own answer comes. The protocol has no request id, so the client
// keeps this account itself, in one place that every wait for a reply goes through.
//
//   Unsettled   replies may arrive that answer no request written here: at first (an
//               earlier peer's), and after any wait that ended without its answer. The
//               next request first catches up through a marker query.
//   CatchingUp  a marker query is out; everything that arrives before its answer is
//               skipped (and a frame lent to this peer among it handed back).
//   InStep      every reply still to come answers a request written here; only frame
//               requests may be in flight.
//   Awaiting    a request waits for its answer.
//   Suspended   the caller's interrupt check cut short the wait for a checked script's
//               outcome, which still comes next: the same call may wait on for it, and
//               any other request that waits for a reply first gives it up.
//
// A query whose wait ended without its answer stays owed: the host always answers
// queries, and the catch-up must not take that late answer for its marker's. Frame
// requests in flight are owed only while InStep; once a wait is given up their answers
// are strays for the catch-up. Whether the host can lend frames at all is kept here too,
// since a lasting refusal changes what the next frame request is.
class nkOwedReplies {
 public:
  enum class State { Unsettled, CatchingUp, InStep, Awaiting, Suspended };
  enum class Query { HasScene, IsRunning };
  // What a wait is for. Only a script's outcome is worth waiting on for after an
  // interrupt: every other request can be made again, a script must not run twice.
  enum class Answer { Plain, HasScene, IsRunning, Frame, Script };

  // A wait under way: gives it up when it goes unless it ended first, so a wait left by
  // any exception (a timeout, an interrupt, a reply out of form) leaves the ledger
  // Unsettled. Only the ledger makes one; a receive takes one as proof that it is
  // accounted for.
  class Wait {
   public:
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

   private:
    friend class nkOwedReplies;
    explicit Wait(nkOwedReplies& ledger) : ledger(ledger) {}
    nkOwedReplies& ledger;
  };

  State state() const noexcept { return current; }
  unsigned queriesOwed(Query query) const noexcept;
  unsigned framesInFlight() const noexcept { return frames; }
  bool lendingRefused() const noexcept { return refused; }

  // The query a catch-up marks with: while CatchingUp the one it sent, else the one
  // owed least, so that fewer late answers of its key come before the marker's.
  Query marker() const noexcept;
  // Unsettled -> CatchingUp, once the marker has been sent: it is owed from now on.
  [[nodiscard]] Wait catchUp();
  // While CatchingUp, a reply arrived (`query` when it answers one): one owed answer of
  // its key fewer. True, and InStep, when it was the marker's own answer.
  bool caughtUpBy(std::optional<Query> query);

  // InStep: a frame request was sent.
  void frameRequested();
  // InStep -> Awaiting.
  [[nodiscard]] Wait await(Answer answer);
  // Awaiting -> InStep: the answer was taken (a frame's: one request fewer in flight).
  void answered();
  // The caller's interrupt check ended the wait: Awaiting a script's outcome ->
  // Suspended; any other wait is given up as its Wait goes.
  void cutShort() noexcept;
  // Suspended -> Awaiting, for the call that was cut short.
  [[nodiscard]] Wait resume();
  // Any state -> Unsettled: a wait ended without its answer, or a send failed and may
  // have left part of its request in the pipe.
  void gaveUp() noexcept;

  // Lasting: the host cannot make its segment, or this peer refuses it.
  void refuseLending() noexcept { refused = true; }

 private:
  void expect(State wanted, const char* transition) const;

  State current = State::Unsettled;
  // Meaningful while Awaiting.
  Answer awaited = Answer::Plain;
  // Meaningful while CatchingUp.
  Query markedWith = Query::IsRunning;
  unsigned hasSceneOwed = 0;
  unsigned isRunningOwed = 0;
  unsigned frames = 0;
  bool refused = false;
};

}  // namespace nkpipe
