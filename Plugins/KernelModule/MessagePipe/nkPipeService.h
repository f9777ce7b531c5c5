#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nkFrameLender.h"
#include "nkMessagePipe.h"
#include "nkMessagePipeInterface.h"
#include "nkReplyLedger.h"

// What the interface object sets for every end it serves.
struct nkServiceSettings {
  std::chrono::milliseconds stall = nkMessagePipeInterface::kDefaultStallLimit;
  std::chrono::microseconds noProgress = nkMessagePipeInterface::kDefaultNoProgressBudget;
  std::chrono::microseconds perCall = nkMessagePipeInterface::kDefaultUpdateBound;
};

// The answer to a peer's request for a private channel: the channel's name, or why
// none was made (name empty). A peer refused at the limit is told why; one whose
// channel could not be made stays on the plain pipe, and the host is told why.
struct nkChannelGrant {
  std::string name;
  std::string refusal;
  bool atLimit = false;
};

// The module's service of one pipe end, the host's plain pipe or a private channel:
// it takes the requests that come on that end, calls the host and sends the replies
// back on the same end. It owns the end (kept also when its open failed), the ledger
// of what is in progress with it, imageBuffer, the last frame captured for it, whose
// storage it keeps for the next frame request, and the lender of its shared frames
// (only while the end is open). The settings, the count of captured frames, the
// report line's sink and the opener of channels (empty on a channel, which opens no
// further ones) are the interface object's.
class nkPipeService {
 public:
  using UpdateOutcome = nkMessagePipeInterface::UpdateOutcome;
  using Report = std::function<void(const std::string& line)>;
  using ChannelOpener = std::function<nkChannelGrant()>;

  nkPipeService(std::unique_ptr<nkMessagePipe> end, const nkServiceSettings& settings, std::uint64_t& framesCaptured,
                Report report, ChannelOpener openChannel = {});
  nkPipeService(const nkPipeService&) = delete;
  nkPipeService& operator=(const nkPipeService&) = delete;
  ~nkPipeService() = default;

  // Gives up what is in progress, with its report line, as the host closes the end.
  void abandon();

  nkMessagePipe& end() { return *pipe; }
  const nkMessagePipe& end() const { return *pipe; }
  const std::vector<std::uint8_t>& frameBuffer() const { return imageBuffer; }

  // One update's work on this end, within `deadline`: at most one request, or more of
  // the one in progress. Throws as update does.
  UpdateOutcome step(std::chrono::steady_clock::time_point deadline);
  // Whether a step would find something to do: a request in progress, or a chunk waiting.
  bool busy();
  // On a channel: whether its peer has said that it joined.
  bool peerJoined() const { return joined; }

 private:
  using Kind = UpdateOutcome::Kind;

  nkMoveBudget budgetUntil(std::chrono::steady_clock::time_point deadline) const;
  Kind sendReplies(const nkMoveBudget& budget);
  // What a step of the ledger came to, reported when it gave something up.
  Kind outcomeOf(nkReplyLedger::Step step, std::string& reason);
  void reportGivenUp(const std::string& reason);
  // False when the key names no command of the plain vocabulary.
  bool dispatchPlain(const std::string& key, const std::string& value);
  void dispatchExtension(const std::string& key, const std::string& value);
  template <class Request>
  void answeringFailures(Request carryOut);
  void replyFailed(const char* reason);
  // Answers with the whole report, or with the outcome alone.
  void runCheckedScript(const std::string& text, bool wholeReport);
  void answerChannelRequest();
  void sendReply(std::string_view key, std::string_view value);
  // Empty when the frame was captured and its replies queued; else why the host
  // cannot send one.
  std::string sendFrame();

  std::unique_ptr<nkMessagePipe> pipe;
  std::vector<std::uint8_t> imageBuffer;
  nkReplyLedger ledger;  // borrows imageBuffer, so goes before it
  std::unique_ptr<nkFrameLender> sharedFrames;  // borrows the ledger, so goes before it
  const nkServiceSettings& settings;
  std::uint64_t& framesCaptured;
  Report report;
  ChannelOpener openChannel;
  bool joined = false;
};
