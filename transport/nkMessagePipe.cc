/*
 * Forwards the calls on one pipe end to an nkPipeEnd whose concrete kind is fixed by role at
 * construction. An end must be attached, through open() or attach(), before it can move anything.
 * The calls that move, wait for or count chunks ask usable() first and answer for a closed end
 * themselves, so the end behind them is not called then. Blocking sends and receives pass their
 * outcome through finish(), which keeps it for lastWaitEnd() and reduces it to a bool; the
 * sendSome and receiveSome moves return theirs directly.
 */
#include "nkMessagePipe.h"

#include <array>
#include <thread>

#include "nkBellGroup.h"
#include "nkHostEnd.h"
#include "nkPeerEnd.h"
#include "nkPipeMessage.h"

namespace {

std::unique_ptr<nkPipeEnd> endFor(const std::string& name, nkPipeRole role) {
  switch (role) {
    case nkPipeRole::Host: return std::make_unique<nkHostEnd>(name, false);
    case nkPipeRole::Channel: return std::make_unique<nkHostEnd>(name, true);
    case nkPipeRole::Peer: return std::make_unique<nkPeerEnd>(name);
    case nkPipeRole::Any: break;
  }
  // Reached by Any, and by a value outside the enumeration, so a pointer always comes back.
  return std::make_unique<nkRawEnd>(name);
}

}  // namespace

nkMessagePipe::nkMessagePipe(const std::string& name, nkPipeRole role) : pipeName(name), end(endFor(name, role)) {}

// Defined here because the header only declares nkPipeEnd, and unique_ptr needs the complete type
// to delete it.
nkMessagePipe::~nkMessagePipe() = default;

bool nkMessagePipe::open() {
  // A second open() returns false but leaves `failure` as it was, so an empty openFailure() after
  // false means the end was already open.
  if (isOpen()) return false;
  try {
    end->attach();
  } catch (const std::system_error& error) {
    failure = error;
    return false;
  }
  failure.reset();
  return true;
}

void nkMessagePipe::attach() { end->attach(); }

bool nkMessagePipe::usable() const { return end->attachmentHeld().usable(); }

bool nkMessagePipe::send(nkPipeMessage& message, std::uint32_t timeout) {
  if (!usable()) return finish(nkWaitEnd::Dropped);
  // If the end throws, finish() is not reached and lastWaitEnd() still tells of the wait before.
  return finish(end->send(message, nkTimeout::fromWireMilliseconds(timeout)));
}

bool nkMessagePipe::sendData(const std::string& key, const void* data, std::uint64_t size, std::uint32_t timeout) {
  nkPipeMessage message = nkPipeMessage::fromBytes(key, data, size);
  return send(message, timeout);
}

bool nkMessagePipe::receive(nkPipeMessage& message, std::uint32_t timeout) {
  if (!usable()) return finish(nkWaitEnd::Dropped);
  return finish(end->receive(message, nkTimeout::fromWireMilliseconds(timeout)));
}

std::uint64_t nkMessagePipe::pendingMessages() { return usable() ? end->pendingMessages() : 0; }

bool nkMessagePipe::awaitActivity(nkTimeout limit) {
  if (usable()) return end->awaitActivity(limit);
  // Nothing can come to an end that is not open; the caller's loop still gets its pace.
  if (!limit.isForever()) std::this_thread::sleep_for(limit.milliseconds());
  return false;
}

bool nkMessagePipe::awaitActivityOfAny(const std::vector<nkMessagePipe*>& pipes, nkTimeout limit,
                                       const std::atomic<bool>* stop) {
  std::array<nkPipeEnd*, kMaxBellsInGroup> ends;
  std::size_t count = 0;
  for (nkMessagePipe* pipe : pipes) {
    if (count == kMaxBellsInGroup || !pipe->usable()) continue;
    ends[count++] = pipe->end.get();
  }
  // Entries past `count` are never set, so the two must be passed together.
  return nkPipeEnd::awaitActivityOfAny(ends.data(), count, limit, stop);
}

nkMoveResult nkMessagePipe::sendSome(nkOutgoingMessage& message, const nkMoveBudget& budget) {
  if (!usable()) return {nkMoveEnd::OtherSideGone, 0};
  return end->sendSome(message, budget);
}

nkMoveResult nkMessagePipe::receiveSome(nkPipeMessage& message, const nkMoveBudget& budget) {
  if (usable()) return end->receiveSome(message, budget);
  // The end is not called here, so the partly received message must be given up on its behalf.
  message.abandon();
  return {nkMoveEnd::OtherSideGone, 0};
}

void nkMessagePipe::setStallLimit(nkTimeout limit) { end->setStallLimit(limit); }

void nkMessagePipe::setStopFlag(const std::atomic<bool>* flag) { end->setStopFlag(flag); }

void nkMessagePipe::setOpenPatience(nkTimeout patience) { end->setOpenPatience(patience); }

std::uint32_t nkMessagePipe::endsCounted() const {
  return end->attachmentHeld().attached() ? end->attachmentHeld().counted() : 0;
}

std::uint64_t nkMessagePipe::secondarySideIdentity() const {
  return end->attachmentHeld().attached() ? end->attachmentHeld().currentPeer() : 0;
}

bool nkMessagePipe::isOpen() const { return end->attachmentHeld().attached(); }

bool nkMessagePipe::isSecondarySide() const { return end->attachmentHeld().secondarySide(); }

bool nkMessagePipe::isInherited() const { return end->attachmentHeld().inherited(); }

nkLiveness nkMessagePipe::otherSide() { return usable() ? end->otherSide() : nkLiveness::Dead; }

bool nkMessagePipe::otherSideMayReturn() const { return end->otherSideMayReturn(); }

void nkMessagePipe::advertise(std::uint64_t features) { end->advertise(features); }

std::uint64_t nkMessagePipe::advertisedFeatures() const { return end->advertisedFeatures(); }
