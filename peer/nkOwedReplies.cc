/*
 * Counts the replies a client has yet to receive and moves between states as requests are sent and
 * answered. A wait runs from await to answered; if its Wait is destroyed first, gaveUp leaves the
 * ledger Unsettled. From there catchUp counts a marker query, and caughtUpBy counts replies down
 * until the marker's answer brings it back InStep.
 */
#include "nkOwedReplies.h"

#include <stdexcept>
#include <string>

namespace nkpipe {

namespace {

const char* stateName(nkOwedReplies::State state) {
  switch (state) {
    case nkOwedReplies::State::Unsettled: return "Unsettled";
    case nkOwedReplies::State::CatchingUp: return "CatchingUp";
    case nkOwedReplies::State::InStep: return "InStep";
    case nkOwedReplies::State::Awaiting: return "Awaiting";
    case nkOwedReplies::State::Suspended: return "Suspended";
  }
  return "unknown";
}

}  // namespace

nkOwedReplies::Wait::~Wait() {
  // After answered, caughtUpBy or cutShort the state is neither of these, so a wait that ended
  // properly changes nothing here.
  if (ledger.current == State::Awaiting || ledger.current == State::CatchingUp) ledger.gaveUp();
}

unsigned nkOwedReplies::queriesOwed(Query query) const noexcept {
  return query == Query::HasScene ? hasSceneOwed : isRunningOwed;
}

nkOwedReplies::Query nkOwedReplies::marker() const noexcept {
  if (current == State::CatchingUp) return markedWith;
  // A tie goes to IsRunning.
  return isRunningOwed <= hasSceneOwed ? Query::IsRunning : Query::HasScene;
}

nkOwedReplies::Wait nkOwedReplies::catchUp() {
  expect(State::Unsettled, "a catch-up");
  markedWith = marker();
  ++(markedWith == Query::HasScene ? hasSceneOwed : isRunningOwed);
  current = State::CatchingUp;
  return Wait(*this);
}

bool nkOwedReplies::caughtUpBy(std::optional<Query> query) {
  expect(State::CatchingUp, "a reply taken while catching up");
  if (!query) return false;
  unsigned& owed = *query == Query::HasScene ? hasSceneOwed : isRunningOwed;
  if (owed > 0) --owed;
  // With one of each query owed, an IsRunning marker makes isRunningOwed 2: the first such reply
  // leaves 1 and returns false, the second reaches 0 and is the marker's.
  if (*query != markedWith || owed > 0) return false;
  // The host answers in order: everything owed before the marker has come.
  hasSceneOwed = 0;
  isRunningOwed = 0;
  current = State::InStep;
  return true;
}

void nkOwedReplies::frameRequested() {
  expect(State::InStep, "a frame request");
  ++frames;
}

nkOwedReplies::Wait nkOwedReplies::await(Answer answer) {
  expect(State::InStep, "a wait for an answer");
  if (answer == Answer::Frame && frames == 0)
    throw std::logic_error("reply ledger: a wait for a frame none was asked for");
  awaited = answer;
  current = State::Awaiting;
  return Wait(*this);
}

void nkOwedReplies::answered() {
  expect(State::Awaiting, "an answer");
  // Cannot wrap below zero: await refuses a frame wait when frames is 0.
  if (awaited == Answer::Frame) --frames;
  current = State::InStep;
}

void nkOwedReplies::cutShort() noexcept {
  if (current == State::Awaiting && awaited == Answer::Script) current = State::Suspended;
}

nkOwedReplies::Wait nkOwedReplies::resume() {
  expect(State::Suspended, "a wait resumed");
  current = State::Awaiting;
  return Wait(*this);
}

void nkOwedReplies::gaveUp() noexcept {
  if (current == State::Awaiting) {
    // Only an awaited query is added here; a marker was already counted by catchUp.
    if (awaited == Answer::HasScene) ++hasSceneOwed;
    if (awaited == Answer::IsRunning) ++isRunningOwed;
  }
  frames = 0;
  current = State::Unsettled;
}

void nkOwedReplies::expect(State wanted, const char* transition) const {
  if (current != wanted)
    throw std::logic_error(std::string("reply ledger: ") + transition + " while " + stateName(current) + ", not " +
                           stateName(wanted));
}

}  // namespace nkpipe
