#include "nkMessagePipeInterfaceImpl.h"

#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include "nkChannelNames.h"
#include "nkPipeError.h"
#include "nkPipeExtensions.h"
#include "nkPipeName.h"

namespace {

// Constructed while the host loads the module; its base registers it with the host,
// which is the only way the host reaches it.
nkMessagePipeInterfaceImpl messagePipeInterface;

constexpr std::uint64_t kChannelFeatures =
    kFeatureCheckedScripts | kFeatureScriptReports | kFeatureFailureReplies | kFeatureSharedFrames;

using Outcome = nkMessagePipeInterface::UpdateOutcome;

// Which of two ends' outcomes the host hears of: a lost pipe first, then a failure,
// then what moved most.
int weight(Outcome::Kind kind) {
  switch (kind) {
    case Outcome::Kind::PipeLost: return 5;
    case Outcome::Kind::RequestFailed: return 4;
    case Outcome::Kind::Answered: return 3;
    case Outcome::Kind::InProgress: return 2;
    case Outcome::Kind::WaitingForPeer: return 1;
    case Outcome::Kind::Idle: break;
  }
  return 0;
}

void keepWeightier(Outcome& kept, Outcome outcome) {
  if (weight(outcome.kind) > weight(kept.kind)) kept = std::move(outcome);
}

}  // namespace

bool nkMessagePipeInterfaceImpl::open(const std::string& name, bool exact) {
  std::string pipeName = exact ? name : nkPipeNameFor(name, ::getpid());
  auto newPipe = std::make_unique<nkMessagePipe>(pipeName, nkPipeRole::Host);
  newPipe->setStopFlag(stopFlag);
  newPipe->advertise(kChannelFeatures | (channelsAtMost > 0 ? kFeatureChannels : 0));
  // The old end closes (and, as the last end, removes the objects) before the new
  // one opens, so reopening a name with no peer starts afresh.
  closeAll();
  // Channels that a host which died left behind are nobody's now.
  nkRemoveDeadChannels();
  const bool openedNow = newPipe->open();
  plain = std::make_unique<nkPipeService>(std::move(newPipe), settings, framesCaptured,
                                          [this](const std::string& line) { report(line); },
                                          [this] { return openChannel(); });
  if (!openedNow) {
    const std::system_error& failure = *plain->end().openFailure();
    using Kind = OpenOutcome::Kind;
    const Kind kind = failure.code() == nkPipeErrc::anotherHost    ? Kind::AnotherHost
                      : failure.code() == nkPipeErrc::otherVersion ? Kind::OtherVersion
                                                                    : Kind::Failed;
    opened = {kind, failure.what()};
    report("shared memory error: " + opened.reason);
    return false;
  }
  opened = {OpenOutcome::Kind::Opened, {}};
  return true;
}

void nkMessagePipeInterfaceImpl::close() { closeAll(); }

void nkMessagePipeInterfaceImpl::closeAll() {
  channels.closeAll();
  if (plain) plain->abandon();
  plain.reset();
  firstServed = 0;
}

nkChannelGrant nkMessagePipeInterfaceImpl::openChannel() {
  // Asked on the plain pipe, by the peer that holds its secondary side now.
  return channels.open(kChannelFeatures, channelsAtMost, stopFlag, plain->end().secondarySideIdentity());
}

void nkMessagePipeInterfaceImpl::setStopFlag(const std::atomic<bool>* flag) {
  stopFlag = flag;
  if (plain) plain->end().setStopFlag(flag);
  for (std::size_t i = 0; i < channels.size(); ++i) channels.at(i).end().setStopFlag(flag);
}

bool nkMessagePipeInterfaceImpl::awaitPeer(std::chrono::microseconds limit) {
  if (plain && channels.size() == 0) return plain->end().awaitActivity(nkTimeout::of(limit));
  if (plain) {
    std::vector<nkMessagePipe*> ends{&plain->end()};
    for (std::size_t i = 0; i < channels.size(); ++i) ends.push_back(&channels.at(i).end());
    return nkMessagePipe::awaitActivityOfAny(ends, nkTimeout::of(limit), stopFlag);
  }
  if (stopFlag && stopFlag->load()) return true;
  std::this_thread::sleep_for(limit);
  return false;
}

void nkMessagePipeInterfaceImpl::update() {
  using Kind = UpdateOutcome::Kind;
  updated = {};
  try {
    updated = serveInTurn();
  } catch (const std::system_error& error) {
    // Only the pipe's own codes say the pipe is lost; a service's system_error is the
    // request's failure.
    if (!nkPipeLost(error.code())) {
      updated = {Kind::RequestFailed, error.what()};
      throw;
    }
    updated = {Kind::PipeLost, error.what()};
  } catch (const std::exception& error) {
    updated = {Kind::RequestFailed, error.what()};
    throw;
  }
}

// Each end in turn, the plain pipe among them, beginning where the last update ended
// its turn: each takes its share of what is left of the bound, and once the bound has
// passed the rest wait for the next update, where they come first.
nkMessagePipeInterface::UpdateOutcome nkMessagePipeInterfaceImpl::serveInTurn() {
  using Clock = std::chrono::steady_clock;
  UpdateOutcome outcome;
  if (!plain) return outcome;
  const Clock::time_point deadline = Clock::now() + settings.perCall;
  std::size_t served = 0;
  // Counted anew each turn: the plain pipe's turn ends the finished channels when a
  // request for one comes at the limit.
  std::size_t count = 1 + channels.size();
  for (; served < count; count = 1 + channels.size()) {
    const std::size_t index = (firstServed + served) % count;
    const Clock::time_point now = Clock::now();
    if (served > 0 && now >= deadline) break;
    ++served;
    const Clock::time_point share = now + (deadline - now) / static_cast<int>(count - served + 1);
    try {
      keepWeightier(outcome, service(index).step(share));
    } catch (const std::system_error& error) {
      firstServed = (index + 1) % count;
      if (index == 0 || !nkPipeLost(error.code())) throw;
      // A channel lost is that channel's end; the others go on.
      channels.endLost(index - 1, error.what());
      keepWeightier(outcome, {UpdateOutcome::Kind::RequestFailed, error.what()});
      return outcome;
    } catch (...) {
      firstServed = (index + 1) % count;
      throw;
    }
  }
  firstServed = (firstServed + (served == count ? 1 : served)) % count;
  channels.endFinished(plain->end().secondarySideIdentity());
  return outcome;
}

void nkMessagePipeInterfaceImpl::renderedImage() {
  std::cout << "nkMessagePipeInterfaceImpl::renderedImage" << std::endl;
}

void nkMessagePipeInterfaceImpl::report(const std::string& line) const {
  if (reportSink) {
    reportSink(line);
    return;
  }
  std::cerr << line << std::endl;
}
