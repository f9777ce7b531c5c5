#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nkChannels.h"
#include "nkMessagePipeInterface.h"
#include "nkPipeExtensions.h"
#include "nkPipeService.h"

// The module's one interface object. It owns the service of its current plain pipe
// end (none after construction and after close; kept also when its open failed) and
// the private channels served beside it (none while no end is open), and serves them
// all in turn within each update. The borrowed stop flag is handed to every end it
// opens. What its last open and update did is kept as values for the host; its report
// lines go to one sink.
class nkMessagePipeInterfaceImpl final : public nkMessagePipeInterface {
 public:
  nkMessagePipeInterfaceImpl() = default;
  ~nkMessagePipeInterfaceImpl() = default;
  nkMessagePipeInterfaceImpl(const nkMessagePipeInterfaceImpl&) = delete;
  nkMessagePipeInterfaceImpl& operator=(const nkMessagePipeInterfaceImpl&) = delete;

  bool open(const std::string& name, bool exact) override;
  void close() override;
  void update() override;
  void renderedImage() override;
  void setStallLimit(std::chrono::milliseconds limit) override { settings.stall = limit; }
  std::chrono::milliseconds stallLimit() const override { return settings.stall; }
  void setStopFlag(const std::atomic<bool>* flag) override;
  OpenOutcome lastOpen() const override { return opened; }
  UpdateOutcome lastUpdate() const override { return updated; }
  void setReportSink(ReportSink sink) override { reportSink = std::move(sink); }
  void setNoProgressBudget(std::chrono::microseconds budget) override { settings.noProgress = budget; }
  std::chrono::microseconds noProgressBudget() const override { return settings.noProgress; }
  void setUpdateBound(std::chrono::microseconds bound) override { settings.perCall = bound; }
  std::chrono::microseconds updateBound() const override { return settings.perCall; }
  bool awaitPeer(std::chrono::microseconds limit) override;
  void setChannelLimit(std::size_t limit) override { channelsAtMost = std::min(limit, kMaxChannels); }
  std::size_t channelLimit() const override { return channelsAtMost; }

 private:
  // Tests look at the fields through this.
  friend struct nkMessagePipeInterfaceImplProbe;

  // One update's work: every end served in turn, how far it came.
  UpdateOutcome serveInTurn();
  // The plain pipe's service (0) or a channel's (from 1).
  nkPipeService& service(std::size_t index) { return index == 0 ? *plain : channels.at(index - 1); }
  nkChannelGrant openChannel();
  void closeAll();
  // The one report sink of the module.
  void report(const std::string& line) const;

  nkServiceSettings settings;
  std::size_t channelsAtMost = kDefaultChannelLimit;
  // Every frame captured, plain and shared, on every end, since the module was loaded.
  std::uint64_t framesCaptured = 0;
  nkChannels channels{settings, framesCaptured, [this](const std::string& line) { report(line); }};
  std::unique_ptr<nkPipeService> plain;
  // Where the next update begins its turn, so that no end keeps the front.
  std::size_t firstServed = 0;
  const std::atomic<bool>* stopFlag = nullptr;  // borrowed from the host
  OpenOutcome opened;
  UpdateOutcome updated;
  ReportSink reportSink;
};
