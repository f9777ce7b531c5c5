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

// The module's one interface object. It owns its current pipe end (none after
// construction and after close; kept also when its open failed), the lender of that
// end's shared frames (only while the end is open) and imageBuffer, the last frame
// sent, whose storage it keeps for the next frame request. The stall limit and the
// borrowed stop flag are handed to every end it opens. What its last open and update
// did is kept as values for the host; its report lines go to one sink.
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

 private:
  // Tests look at the fields through this.
  friend struct nkMessagePipeInterfaceImplProbe;

  // One update's work; false when nothing was answered.
  bool answerOne();
  bool receiveMessage(std::string& key, std::string& value);
  // False when the key names no command of the plain vocabulary.
  bool dispatchPlain(const std::string& key, const std::string& value);
  void dispatchExtension(const std::string& key, const std::string& value);
  template <class Request>
  void answeringFailures(Request carryOut);
  void replyFailed(const char* reason);
  // Answers with the whole report, or with the outcome alone.
  void runCheckedScript(const std::string& text, bool wholeReport);
  bool sendReply(std::string_view key, std::string_view value);
  // Empty when the frame went out (or was abandoned, which is reported); else why
  // the host cannot send one.
  std::string_view sendFrame();
  void reportAbandoned(std::string_view what);
  // The one report sink of the module.
  void report(const std::string& line) const;

  std::unique_ptr<nkMessagePipe> pipe;
  std::unique_ptr<nkFrameLender> sharedFrames;  // borrows *pipe, so goes before it
  std::vector<std::uint8_t> imageBuffer;
  // Every frame captured, plain and shared, since the module was loaded.
  std::uint64_t framesCaptured = 0;
  std::chrono::milliseconds stall = kDefaultStallLimit;
  const std::atomic<bool>* stopFlag = nullptr;  // borrowed from the host
  OpenOutcome opened;
  UpdateOutcome updated;
  ReportSink reportSink;
};
