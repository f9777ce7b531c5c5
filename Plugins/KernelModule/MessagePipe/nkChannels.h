#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "nkPipeService.h"

// The private channels a host serves beside its plain pipe, at most kMaxChannels: each
// a service of its own over a pipe made for one peer (nkChannelNames.h). A channel
// ends, and its objects go with it, once its peer has left or died (the count of its
// ends falls back to the host's own), once the peer that asked for it has left the
// plain pipe without joining it, once no peer has come within the join patience of its
// making (a peer that hangs), or once its pipe is lost. The settings, the count of
// captured frames and the report sink are the interface object's, borrowed.
class nkChannels {
 public:
  nkChannels(const nkServiceSettings& settings, std::uint64_t& framesCaptured, nkPipeService::Report report)
      : settings(settings), framesCaptured(framesCaptured), report(std::move(report)) {}
  nkChannels(const nkChannels&) = delete;
  nkChannels& operator=(const nkChannels&) = delete;

  // Makes a channel whose host end advertises `features` and waits on `stop`, for the
  // peer of that identity on the plain pipe; a refusal (`limit` channels served
  // already, the objects not made) says why.
  nkChannelGrant open(std::uint64_t features, std::size_t limit, const std::atomic<bool>* stop, std::uint64_t asker);
  // Ends every channel, as when the host closes or reopens its plain pipe.
  void closeAll();
  // Ends the channels whose peer has gone or never came; `plainPeer` is the identity
  // of the peer on the plain pipe, read before. Returns how many are left whose peer
  // is gone, which still take what it queued.
  std::size_t endFinished(std::uint64_t plainPeer);
  // Ends one channel whose pipe was lost, with a report line naming why.
  void endLost(std::size_t index, const std::string& reason);

  std::size_t size() const { return channels.size(); }
  nkPipeService& at(std::size_t index) { return *channels[index].service; }

 private:
  struct Channel {
    std::unique_ptr<nkPipeService> service;
    std::chrono::steady_clock::time_point joinBy;
    std::uint64_t asker;  // the identity of the plain pipe's peer that asked for it
    bool joined = false;
  };

  void erase(std::size_t index);

  std::vector<Channel> channels;
  const nkServiceSettings& settings;
  std::uint64_t& framesCaptured;
  nkPipeService::Report report;
};
