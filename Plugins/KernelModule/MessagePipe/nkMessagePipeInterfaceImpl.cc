#include "nkMessagePipeInterfaceImpl.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include "nkCheckedScript.h"
#include "nkHostFrame.h"
#include "nkController.h"
#include "nkPipeError.h"
#include "nkPipeExtensions.h"
#include "nkPipeMessage.h"
#include "nkPipeName.h"
#include "nkPipeProtocol.h"
#include "nkScenegraph.h"
#include "nkScript.h"

namespace {

// Constructed while the host loads the module; its base registers it with the host,
// which is the only way the host reaches it.
nkMessagePipeInterfaceImpl messagePipeInterface;

bool is(std::string_view key, std::string_view command) { return key == command; }

constexpr std::size_t length(std::string_view key) { return key.size(); }

}  // namespace

bool nkMessagePipeInterfaceImpl::open(const std::string& name, bool exact) {
  std::string pipeName = exact ? name : nkPipeNameFor(name, ::getpid());
  auto newPipe = std::make_unique<nkMessagePipe>(pipeName, nkPipeRole::Host);
  newPipe->setStopFlag(stopFlag);
  newPipe->advertise(kFeatureCheckedScripts | kFeatureScriptReports | kFeatureFailureReplies | kFeatureSharedFrames);
  // The old end closes (and, as the last end, removes the objects) before the new
  // one opens, so reopening a name with no peer starts afresh.
  sharedFrames.reset();
  abandonInProgress();
  std::swap(pipe, newPipe);
  newPipe.reset();
  if (!pipe->open()) {
    const std::system_error& failure = *pipe->openFailure();
    using Kind = OpenOutcome::Kind;
    const Kind kind = failure.code() == nkPipeErrc::anotherHost    ? Kind::AnotherHost
                      : failure.code() == nkPipeErrc::otherVersion ? Kind::OtherVersion
                                                                    : Kind::Failed;
    opened = {kind, failure.what()};
    report("shared memory error: " + opened.reason);
    return false;
  }
  opened = {OpenOutcome::Kind::Opened, {}};
  sharedFrames = std::make_unique<nkFrameLender>(ledger, framesCaptured);
  return true;
}

void nkMessagePipeInterfaceImpl::close() {
  sharedFrames.reset();
  abandonInProgress();
  pipe.reset();
}

void nkMessagePipeInterfaceImpl::abandonInProgress() {
  if (ledger.abandon()) reportGivenUp("the host closed its end");
}

void nkMessagePipeInterfaceImpl::setStallLimit(std::chrono::milliseconds limit) {
  stall = limit;
  ledger.setStallLimit(limit);
}

void nkMessagePipeInterfaceImpl::setStopFlag(const std::atomic<bool>* flag) {
  stopFlag = flag;
  if (pipe) pipe->setStopFlag(flag);
}

bool nkMessagePipeInterfaceImpl::awaitPeer(std::chrono::microseconds limit) {
  if (pipe) return pipe->awaitActivity(nkTimeout::of(limit));
  if (stopFlag && stopFlag->load()) return true;
  std::this_thread::sleep_for(limit);
  return false;
}

void nkMessagePipeInterfaceImpl::update() {
  using Kind = UpdateOutcome::Kind;
  updated = {};
  try {
    updated.kind = takeStep();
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

nkMessagePipeInterface::UpdateOutcome::Kind nkMessagePipeInterfaceImpl::takeStep() {
  using Kind = UpdateOutcome::Kind;
  if (!pipe) return Kind::Idle;
  // A pipe whose open failed has no queue and reports nothing waiting.
  if (ledger.state() == nkReplyLedger::State::Idle && pipe->pendingMessages() == 0) return Kind::Idle;
  // The bound holds for the whole call: what the host's services take (a frame's
  // capture) leaves that much less for moving chunks.
  const nkMoveBudget budget = budgetFromNow();
  // At most one request per update: one whose replies are still on their way is the
  // one this update goes on with.
  if (ledger.state() == nkReplyLedger::State::Replying) return sendReplies(budget);
  nkReplyLedger::Request request;
  const nkReplyLedger::Step received = ledger.receive(*pipe, budget, request);
  if (received != nkReplyLedger::Step::Done) return outcomeOf(received);
  if (!dispatchPlain(request.key, request.value)) dispatchExtension(request.key, request.value);
  return ledger.state() == nkReplyLedger::State::Replying ? sendReplies(budget) : Kind::Answered;
}

nkMoveBudget nkMessagePipeInterfaceImpl::budgetFromNow() const {
  return {noProgress, std::chrono::steady_clock::now() + perCall};
}

nkMessagePipeInterface::UpdateOutcome::Kind nkMessagePipeInterfaceImpl::sendReplies(const nkMoveBudget& budget) {
  return outcomeOf(ledger.reply(*pipe, budget));
}

nkMessagePipeInterface::UpdateOutcome::Kind nkMessagePipeInterfaceImpl::outcomeOf(nkReplyLedger::Step step) {
  using Kind = UpdateOutcome::Kind;
  std::string reason;
  switch (step) {
    case nkReplyLedger::Step::Waiting: return ledger.movedInLastStep() ? Kind::InProgress : Kind::WaitingForPeer;
    case nkReplyLedger::Step::Done: return Kind::Answered;
    case nkReplyLedger::Step::Nothing: return Kind::Idle;
    case nkReplyLedger::Step::PeerGone: reason = "the peer is gone"; break;
    case nkReplyLedger::Step::Stalled:
      reason = "the peer made no progress for " + std::to_string(stall.count()) + " ms (the stall limit)";
      break;
    case nkReplyLedger::Step::Refused: reason = "the chunk format cannot carry it"; break;
  }
  reportGivenUp(reason);
  updated.reason = ledger.givenUp() + " abandoned: " + reason;
  return Kind::RequestFailed;
}

void nkMessagePipeInterfaceImpl::reportGivenUp(const std::string& reason) {
  report("nkMessagePipeInterfaceImpl: " + ledger.givenUp() + " on pipe " + pipe->name() + " abandoned: " + reason);
}

void nkMessagePipeInterfaceImpl::renderedImage() {
  std::cout << "nkMessagePipeInterfaceImpl::renderedImage" << std::endl;
}

// By length first, so a key of any other length costs no byte comparison.
bool nkMessagePipeInterfaceImpl::dispatchPlain(const std::string& key, const std::string& value) {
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
void nkMessagePipeInterfaceImpl::dispatchExtension(const std::string& key, const std::string& value) {
  if (sharedFrames && sharedFrames->handle(key, value)) return;
  if (is(key, kCheckedPythonKey) || is(key, kReportedPythonKey)) {
    answeringFailures([&] { runCheckedScript(value, is(key, kReportedPythonKey)); });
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
void nkMessagePipeInterfaceImpl::answeringFailures(Request carryOut) {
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

void nkMessagePipeInterfaceImpl::replyFailed(const char* reason) {
  try {
    sendReply(kRequestFailedKey, reason);
    sendReplies(budgetFromNow());
  } catch (...) {
    // The host still learns of the first failure; this one would only hide it.
  }
}

// A checked script runs whole or not at all: the runner would see only the text
// before a NUL byte, and its outcome would be taken for the whole script's.
void nkMessagePipeInterfaceImpl::runCheckedScript(const std::string& text, bool wholeReport) {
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

void nkMessagePipeInterfaceImpl::sendReply(std::string_view key, std::string_view value) {
  ledger.queueText(key, value);
}

std::string nkMessagePipeInterfaceImpl::sendFrame() {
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

void nkMessagePipeInterfaceImpl::report(const std::string& line) const {
  if (reportSink) {
    reportSink(line);
    return;
  }
  std::cerr << line << std::endl;
}
