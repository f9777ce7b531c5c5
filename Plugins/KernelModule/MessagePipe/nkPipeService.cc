#include "nkPipeService.h"

#include <system_error>
#include <utility>

#include "nkCheckedScript.h"
#include "nkController.h"
#include "nkHostFrame.h"
#include "nkPipeError.h"
#include "nkPipeExtensions.h"
#include "nkPipeMessage.h"
#include "nkPipeProtocol.h"
#include "nkScenegraph.h"
#include "nkScript.h"

namespace {

bool is(std::string_view key, std::string_view command) { return key == command; }

constexpr std::size_t length(std::string_view key) { return key.size(); }

constexpr std::string_view kChannelOnChannel = "a private channel opens only on the host's plain pipe";

}  // namespace

nkPipeService::nkPipeService(std::unique_ptr<nkMessagePipe> end, const nkServiceSettings& settings,
                             std::uint64_t& framesCaptured, Report report, ChannelOpener openChannel)
    : pipe(std::move(end)),
      settings(settings),
      framesCaptured(framesCaptured),
      report(std::move(report)),
      openChannel(std::move(openChannel)) {
  if (pipe->isOpen()) sharedFrames = std::make_unique<nkFrameLender>(ledger, framesCaptured);
}

void nkPipeService::abandon() {
  sharedFrames.reset();
  if (ledger.abandon()) reportGivenUp("the host closed its end");
}

bool nkPipeService::busy() {
  // A pipe whose open failed has no queue and reports nothing waiting.
  return ledger.state() != nkReplyLedger::State::Idle || pipe->pendingMessages() != 0;
}

nkPipeService::UpdateOutcome nkPipeService::step(std::chrono::steady_clock::time_point deadline) {
  ledger.setStallLimit(settings.stall);
  if (!busy()) {
    // A peer that left or died, once swept, is counted no more: it gives back its frames
    // now, not when the next peer asks for one. One load, while a slot is lent.
    if (sharedFrames && sharedFrames->lendsAny() && pipe->endsCounted() <= 1) sharedFrames->peerGone();
    return {};
  }
  // The bound holds for the whole step: what the host's services take (a frame's
  // capture) leaves that much less for moving chunks.
  const nkMoveBudget budget = budgetUntil(deadline);
  UpdateOutcome outcome;
  // At most one request per step: one whose replies are still on their way is the
  // one this step goes on with.
  if (ledger.state() == nkReplyLedger::State::Replying) {
    outcome.kind = outcomeOf(ledger.reply(*pipe, budget), outcome.reason);
    return outcome;
  }
  nkReplyLedger::Request request;
  const nkReplyLedger::Step received = ledger.receive(*pipe, budget, request);
  if (received != nkReplyLedger::Step::Done) {
    outcome.kind = outcomeOf(received, outcome.reason);
    return outcome;
  }
  if (!dispatchPlain(request.key, request.value)) dispatchExtension(request.key, request.value);
  outcome.kind = ledger.state() == nkReplyLedger::State::Replying ? outcomeOf(ledger.reply(*pipe, budget), outcome.reason)
                                                                  : Kind::Answered;
  return outcome;
}

nkMoveBudget nkPipeService::budgetUntil(std::chrono::steady_clock::time_point deadline) const {
  return {settings.noProgress, deadline};
}

nkPipeService::Kind nkPipeService::outcomeOf(nkReplyLedger::Step step, std::string& reason) {
  std::string cause;
  switch (step) {
    case nkReplyLedger::Step::Waiting: return ledger.movedInLastStep() ? Kind::InProgress : Kind::WaitingForPeer;
    case nkReplyLedger::Step::Done: return Kind::Answered;
    case nkReplyLedger::Step::Nothing: return Kind::Idle;
    case nkReplyLedger::Step::PeerGone: cause = "the peer is gone"; break;
    case nkReplyLedger::Step::Stalled:
      cause = "the peer made no progress for " + std::to_string(settings.stall.count()) + " ms (the stall limit)";
      break;
    case nkReplyLedger::Step::Refused: cause = "the chunk format cannot carry it"; break;
  }
  reportGivenUp(cause);
  reason = ledger.givenUp() + " abandoned: " + cause;
  return Kind::RequestFailed;
}

void nkPipeService::reportGivenUp(const std::string& reason) {
  report("nkMessagePipeInterfaceImpl: " + ledger.givenUp() + " on pipe " + pipe->name() + " abandoned: " + reason);
}

// By length first, so a key of any other length costs no byte comparison.
bool nkPipeService::dispatchPlain(const std::string& key, const std::string& value) {
  switch (key.size()) {
    case length(kPythonKey):
      if (!is(key, kPythonKey)) return false;
      nkScript::run(value.c_str());
      return true;
    case length(kHasSceneKey):
      if (!is(key, kHasSceneKey)) return false;
      sendReply(kHasSceneKey, nkYesNoValue(!nkScenegraph::isEmpty()));
      return true;
    case length(kIsRunningKey):
      if (!is(key, kIsRunningKey)) return false;
      sendReply(kIsRunningKey, nkYesNoValue(nkController::isRunning()));
      return true;
    case length(kRenderImageKey):
      if (!is(key, kRenderImageKey)) return false;
      sendFrame();
      return true;
    default:
      return false;
  }
}

// Only peers of ours send these keys, and only after reading the features the host
// advertised; every other unknown key is dropped as the plain vocabulary says.
void nkPipeService::dispatchExtension(const std::string& key, const std::string& value) {
  if (sharedFrames && sharedFrames->handle(key, value)) return;
  if (is(key, kCheckedPythonKey) || is(key, kReportedPythonKey)) {
    answeringFailures([&] { runCheckedScript(value, is(key, kReportedPythonKey)); });
    return;
  }
  if (is(key, kChannelJoinedKey)) {
    joined = true;
    return;
  }
  if (is(key, kChannelOpenKey)) {
    answeringFailures([&] { answerChannelRequest(); });
    return;
  }
  const std::string_view request = plainKeyOfAnsweredRequest(key);
  if (is(request, kRenderImageKey)) {
    answeringFailures([&] {
      const std::string refusal = sendFrame();
      if (!refusal.empty()) sendReply(kRequestFailedKey, refusal);
    });
  } else if (is(request, kHasSceneKey) || is(request, kIsRunningKey)) {
    answeringFailures([&] { dispatchPlain(std::string(request), value); });
  }
}

// The request's failure reaches the peer first and then, unchanged, the host; a lost
// pipe carries no reply.
template <class Request>
void nkPipeService::answeringFailures(Request carryOut) {
  try {
    carryOut();
  } catch (const std::system_error& error) {
    if (!nkPipeLost(error.code())) replyFailed(error.what());
    throw;
  } catch (const std::exception& error) {
    replyFailed(error.what());
    throw;
  }
}

void nkPipeService::replyFailed(const char* reason) {
  try {
    sendReply(kRequestFailedKey, reason);
    ledger.reply(*pipe, budgetUntil(std::chrono::steady_clock::now() + settings.perCall));
  } catch (...) {
    // The host still learns of the first failure; this one would only hide it.
  }
}

// A checked script runs whole or not at all: the runner would see only the text
// before a NUL byte, and its outcome would be taken for the whole script's.
void nkPipeService::runCheckedScript(const std::string& text, bool wholeReport) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    sendReply(kRequestFailedKey, "the script's text holds a NUL byte at byte " + std::to_string(nul) +
                                     ": a checked script is run whole or not at all, and nothing of it ran");
    return;
  }
  const nkScriptReport report = nkRunCheckedScript(text);
  if (wholeReport) {
    sendReply(kScriptReportKey, nkEncode(report));
    return;
  }
  // A peer that asked for the outcome alone gets it as before reports were made.
  if (report.succeeded) {
    sendReply(kScriptOutcomeKey, kScriptSucceeded);
    return;
  }
  sendReply(kScriptOutcomeKey, !report.traceback.empty()      ? report.traceback
                               : !report.errorMessage.empty() ? report.errorMessage
                                                              : std::string("the script failed"));
}

void nkPipeService::answerChannelRequest() {
  if (!openChannel) {
    sendReply(kRequestFailedKey, kChannelOnChannel);
    return;
  }
  const nkChannelGrant grant = openChannel();
  if (grant.atLimit) {
    sendReply(kChannelRefusedKey, grant.refusal);
    return;
  }
  if (grant.name.empty()) report("nkMessagePipeInterfaceImpl: " + grant.refusal + "; the peer stays on pipe " + pipe->name());
  sendReply(kChannelGrantKey, grant.name);
}

void nkPipeService::sendReply(std::string_view key, std::string_view value) { ledger.queueText(key, value); }

std::string nkPipeService::sendFrame() {
  const nkHostFrame frame = nkFindHostFrame();
  if (!frame.refusal.empty()) return frame.refusal;
  // Growing past the storage would hold the old frame beside the new one only to copy
  // pixels that the capture overwrites.
  if (frame.bytes > imageBuffer.capacity()) std::vector<std::uint8_t>().swap(imageBuffer);
  imageBuffer.resize(frame.bytes);
  frame.widget->captureImage(imageBuffer.data(), true);
  ++framesCaptured;
  // Given up together: without its size text the pixels would be read as some other
  // reply.
  sendReply(kImageInfoKey, nkFrameSizeText({frame.width, frame.height}));
  ledger.queueBytes(kImageKey, imageBuffer.data(), imageBuffer.size());
  return {};
}
