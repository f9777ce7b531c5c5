#include "nkChannelJoin.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <nkpipe/nkPeerError.h>
#include "nkChannelNames.h"
#include "nkMessagePipe.h"
#include "nkPeerFailure.h"
#include "nkPipeError.h"
#include "nkPipeExtensions.h"
#include "nkPipeSweeper.h"

using nkpipe::nkPeerError;

namespace {

using Kind = nkPeerError::Kind;

// How often a peer looks whether the peer on its way to a channel has left the plain pipe.
constexpr std::chrono::microseconds kPlainPipeRetryInterval(500);

std::uint32_t transportTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<std::uint32_t>::max()));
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

void nkAttachBesideChannels(nkMessagePipe& plain, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    try {
      plain.attach();
      return;
    } catch (const std::system_error& error) {
      if (error.code() != nkPipeErrc::secondarySideTaken) throw;
      const nkPipeState state = nkInspectPipe(plain.name());
      if (!state.hostEnd || (state.hostFeatures & kFeatureChannels) == 0) throw;
      if (timeout.count() > 0 && std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(kPlainPipeRetryInterval);
  }
}

std::unique_ptr<nkMessagePipe> nkJoinChannel(nkMessagePipe& plain, std::chrono::milliseconds timeout) {
  if ((plain.advertisedFeatures() & kFeatureChannels) == 0) return nullptr;
  const std::uint32_t limit = transportTimeout(timeout);
  if (!plain.sendData(std::string(kChannelOpenKey), "", 0, limit)) failWaiting(plain, plain, "take", timeout);
  std::string key;
  std::string value;
  // The pipe was drained as this peer joined; any other reply is an earlier peer's.
  do {
    nkPipeMessage reply = nkPipeMessage::intoStrings(key, value);
    if (!plain.receive(reply, limit)) {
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
  if (!channel->sendData(std::string(kChannelJoinedKey), "", 0, limit)) failWaiting(*channel, plain, "take", timeout);
  return channel;
}
