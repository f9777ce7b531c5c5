#include "nkChannelJoin.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include <nkpipe/nkPeerError.h>
#include "nkBackoff.h"
#include "nkChannelNames.h"
#include "nkMessagePipe.h"
#include "nkPeerFailure.h"
#include "nkPipeError.h"
#include "nkPipeExtensions.h"
#include "nkPipeSweeper.h"

using nkpipe::nkPeerError;

namespace {

using Kind = nkPeerError::Kind;

// How often a peer looks whether the peer on its way to a channel has left the plain
// pipe: at once at first, as that peer leaves within a millisecond or so; then, as a
// host busy in a script holds that peer up, every 20 ms (50 looks a second, an attach
// at most 20 ms after the pipe frees).
constexpr nkBackoffLadder kPlainPipeRetries =
    nkBackoffLadder::of({}, 0, {std::chrono::microseconds(500), std::chrono::milliseconds(20)});
// The longest a wait for the host goes on before the caller's interrupt check runs.
constexpr std::uint32_t kInterruptCheckStepMs = 100;

std::uint32_t transportTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<std::uint32_t>::max()));
}

// Runs `move(timeout)`, a send or receive on `end`, in steps between which the
// interrupt check runs, until it moved, `timeout` (0: none) passed or its wait ended
// otherwise (lastWaitEnd says how). A receive cut short keeps its progress.
template <class Move>
bool inSteps(const nkMessagePipe& end, std::chrono::milliseconds timeout, const std::function<void()>& interruptCheck,
             Move move) {
  if (!interruptCheck) return move(transportTimeout(timeout));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint32_t step = kInterruptCheckStepMs;
    if (timeout.count() > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      step = std::min<std::uint32_t>(step, transportTimeout(left));
    }
    if (move(step)) return true;
    if (end.lastWaitEnd() != nkWaitEnd::Deadline) return false;
    interruptCheck();
  }
}

// `waited` is the end whose wait ended, the plain pipe or the channel.
[[noreturn]] void failWaiting(const nkMessagePipe& waited, const nkMessagePipe& plain, std::string_view what,
                              std::chrono::milliseconds timeout) {
  if (waited.lastWaitEnd() == nkWaitEnd::OtherSideGone)
    throw nkPeerError(Kind::HostGone, "the host of pipe " + plain.name() + " is gone");
  throw nkPeerError(Kind::Timeout, "the host of pipe " + plain.name() + " did not " + std::string(what) +
                                       " the request for a private channel within " + std::to_string(timeout.count()) +
                                       " ms: it may be busy in a script or not polling (see its error stream)");
}

// A channel's end that, when its host is found dead as it closes, also removes what
// the host left of the plain pipe (nobody else is there to), as a peer on the plain
// pipe would by being its last end.
class nkChannelEnd final : public nkMessagePipe {
 public:
  nkChannelEnd(const std::string& channelName, std::string plainName)
      : nkMessagePipe(channelName, nkPipeRole::Peer), plainName(std::move(plainName)) {}
  ~nkChannelEnd() override {
    try {
      if (isOpen() && !isInherited() && otherSide() == nkLiveness::Dead) nkRemoveDeadPipe(plainName);
    } catch (const std::system_error&) {
      // Changed under the look, or not a pipe after all: left as it is.
    }
  }
  nkChannelEnd(const nkChannelEnd&) = delete;
  nkChannelEnd& operator=(const nkChannelEnd&) = delete;

 private:
  std::string plainName;
};

}  // namespace

void nkAttachBesideChannels(nkMessagePipe& plain, std::chrono::milliseconds timeout,
                            const std::function<void()>& interruptCheck) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  nkBackoff retries(kPlainPipeRetries);
  for (;;) {
    try {
      plain.attach();
      return;
    } catch (const std::system_error& error) {
      if (error.code() != nkPipeErrc::secondarySideTaken) throw;
      const nkPipeState state = nkInspectPipe(plain.name());
      if (!state.hostEnd || (state.hostFeatures & kFeatureChannels) == 0) throw;
      if (timeout.count() > 0 && Clock::now() >= deadline) throw;
    }
    retries.pause();
    if (interruptCheck) interruptCheck();
  }
}

std::unique_ptr<nkMessagePipe> nkJoinChannel(nkMessagePipe& plain, std::chrono::milliseconds timeout,
                                             const std::function<void()>& interruptCheck) {
  if ((plain.advertisedFeatures() & kFeatureChannels) == 0) return nullptr;
  const auto sendOn = [&](nkMessagePipe& end, std::string_view key) {
    return inSteps(end, timeout, interruptCheck,
                   [&](std::uint32_t step) { return end.sendData(std::string(key), "", 0, step); });
  };
  if (!sendOn(plain, kChannelOpenKey)) failWaiting(plain, plain, "take", timeout);
  std::string key;
  std::string value;
  // The pipe was drained as this peer joined; any other reply is an earlier peer's.
  do {
    nkPipeMessage reply = nkPipeMessage::intoStrings(key, value);
    if (!inSteps(plain, timeout, interruptCheck, [&](std::uint32_t step) { return plain.receive(reply, step); })) {
      if (plain.lastWaitEnd() != nkWaitEnd::Deadline) failWaiting(plain, plain, "answer", timeout);
      // A host too busy to answer in time serves this peer on the plain pipe.
      return nullptr;
    }
  } while (key != kChannelGrantKey && key != kChannelRefusedKey);
  if (key == kChannelRefusedKey)
    throw nkPeerError(Kind::LimitReached, "the host of pipe " + plain.name() + " refused a private channel: " + value);
  if (value.empty()) return nullptr;
  // Checked before it is used: a name of any other form is no channel of ours.
  if (nkChannelHostPid(value) < 0)
    throw nkPeerError(Kind::BadReply, "the host of pipe " + plain.name() + " named a private channel out of form: \"" +
                                          value.substr(0, 64) + "\"");
  auto channel = std::make_unique<nkChannelEnd>(value, plain.name());
  if (timeout.count() > 0 && nkTimeout::of(timeout) < nkMessagePipe::kDefaultOpenPatience)
    channel->setOpenPatience(nkTimeout::of(timeout));
  try {
    channel->attach();
  } catch (const std::system_error& error) {
    throw nkpipe::nkChannelJoinFailure(plain.name(), value, error);
  }
  if (!sendOn(*channel, kChannelJoinedKey)) failWaiting(*channel, plain, "take", timeout);
  return channel;
}
