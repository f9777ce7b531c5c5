#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nkFrameLender.h"
#include "nkMessagePipe.h"
#include "nkMessagePipeInterface.h"
#include "nkReplyLedger.h"

// The module's one interface object. It owns its current pipe end (none after
// construction and after close; kept also when its open failed), the lender of that
// end's shared frames (only while the end is open), imageBuffer, the last frame
// captured, whose storage it keeps for the next frame request, and the ledger of what
// update has in progress with the current end (emptied by open and close), which
// borrows imageBuffer while a frame is on its way. The borrowed stop flag is handed to
// every end it opens. What its last open and update did is kept as values for the
// host; its report lines go to one sink.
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
  void setStallLimit(std::chrono::milliseconds limit) override;
  std::chrono::milliseconds stallLimit() const override { return stall; }
  void setStopFlag(const std::atomic<bool>* flag) override;
  OpenOutcome lastOpen() const override { return opened; }
  UpdateOutcome lastUpdate() const override { return updated; }
  void setReportSink(ReportSink sink) override { reportSink = std::move(sink); }
  void setNoProgressBudget(std::chrono::microseconds budget) override { noProgress = budget; }
  std::chrono::microseconds noProgressBudget() const override { return noProgress; }
  void setUpdateBound(std::chrono::microseconds bound) override { perCall = bound; }
  std::chrono::microseconds updateBound() const override { return perCall; }
  bool awaitPeer(std::chrono::microseconds limit) override;

 private:
  // Tests look at the fields through this.
  friend struct nkMessagePipeInterfaceImplProbe;

  // One update's work: how far it came.
  UpdateOutcome::Kind takeStep();
  nkMoveBudget budgetFromNow() const;
  UpdateOutcome::Kind sendReplies(const nkMoveBudget& budget);
  // What a step of the ledger came to, reported when it gave something up.
  UpdateOutcome::Kind outcomeOf(nkReplyLedger::Step step);
  void reportGivenUp(const std::string& reason);
  // Before the current end closes.
  void abandonInProgress();
  // False when the key names no command of the plain vocabulary.
  bool dispatchPlain(const std::string& key, const std::string& value);
  void dispatchExtension(const std::string& key, const std::string& value);
  template <class Request>
  void answeringFailures(Request carryOut);
  void replyFailed(const char* reason);
  // Answers with the whole report, or with the outcome alone.
  void runCheckedScript(const std::string& text, bool wholeReport);
  void sendReply(std::string_view key, std::string_view value);
  // Empty when the frame was captured and its replies queued; else why the host
  // cannot send one.
  std::string sendFrame();
  // The one report sink of the module.
  void report(const std::string& line) const;

  std::unique_ptr<nkMessagePipe> pipe;
  std::vector<std::uint8_t> imageBuffer;
  nkReplyLedger ledger;  // borrows imageBuffer, so goes before it
  std::unique_ptr<nkFrameLender> sharedFrames;  // borrows the ledger, so goes before it
  // Every frame captured, plain and shared, since the module was loaded.
  std::uint64_t framesCaptured = 0;
  std::chrono::milliseconds stall = kDefaultStallLimit;
  std::chrono::microseconds noProgress = kDefaultNoProgressBudget;
  std::chrono::microseconds perCall = kDefaultUpdateBound;
  const std::atomic<bool>* stopFlag = nullptr;  // borrowed from the host
  OpenOutcome opened;
  UpdateOutcome updated;
  ReportSink reportSink;
};
