#include "nkChannels.h"

#include <string>
#include <utility>

#include <unistd.h>

#include "nkChannelNames.h"
#include "nkPipeExtensions.h"

namespace {

// How long a channel waits for its peer, which joins as soon as it has read the name:
// a peer that died or gave up in between must not keep a channel for ever.
constexpr std::chrono::seconds kJoinPatience(10);

}  // namespace

nkChannelGrant nkChannels::open(std::uint64_t features, std::size_t limit, const std::atomic<bool>* stop,
                                std::uint64_t asker) {
  // A peer that closed its channel and asks for another at once comes before the
  // host's next look at its channels: one whose peer is gone counts no more, even
  // while it still takes what that peer queued.
  std::size_t serving = channels.size();
  if (serving >= limit) {
    const std::size_t peersGone = endFinished(asker);
    serving = channels.size() - peersGone;
  }
  if (serving >= limit)
    return {{}, "the host serves " + std::to_string(serving) +
                    (serving == 1 ? " private channel" : " private channels") +
                    ", its limit: another opens once one of them closes", true};
  auto end = std::make_unique<nkMessagePipe>(nkNewChannelName(::getpid()), nkPipeRole::Channel);
  end->setStopFlag(stop);
  end->advertise(features);
  if (!end->open()) return {{}, "the host could not make a private channel: " + std::string(end->openFailure()->what())};
  const std::string name = end->name();
  channels.push_back(
      {std::make_unique<nkPipeService>(std::move(end), settings, framesCaptured, report),
       std::chrono::steady_clock::now() + kJoinPatience, asker, false});
  return {name, {}};
}

void nkChannels::closeAll() {
  for (Channel& channel : channels) channel.service->abandon();
  channels.clear();
}

std::size_t nkChannels::endFinished(std::uint64_t plainPeer) {
  const auto now = std::chrono::steady_clock::now();
  std::size_t peersGone = 0;
  for (std::size_t i = channels.size(); i-- > 0;) {
    Channel& channel = channels[i];
    const std::uint32_t ends = channel.service->end().endsCounted();
    // A peer that came and went between two looks left its word that it came.
    if (!channel.joined && (ends > 1 || channel.service->peerJoined())) channel.joined = true;
    // A peer joins its channel before it leaves the plain pipe: one that left it, seen
    // before the count above was read, with nothing counted or queued here, gave up.
    const bool askerLeft = channel.asker != 0 && plainPeer != channel.asker;
    if (!channel.joined && !askerLeft) {
      if (now >= channel.joinBy) erase(i);
      continue;
    }
    if (ends > 1) continue;
    // What its peer queued before it left is still taken: a script sent last still runs.
    if (channel.service->busy()) {
      ++peersGone;
      continue;
    }
    erase(i);
  }
  return peersGone;
}

void nkChannels::endLost(std::size_t index, const std::string& reason) {
  report("nkMessagePipeInterfaceImpl: private channel " + channels[index].service->end().name() + " lost: " + reason);
  erase(index);
}

void nkChannels::erase(std::size_t index) { channels.erase(channels.begin() + static_cast<std::ptrdiff_t>(index)); }
