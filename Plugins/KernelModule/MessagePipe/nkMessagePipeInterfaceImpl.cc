#include "nkMessagePipeInterfaceImpl.h"

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "nkCheckedScript.h"
#include "nkController.h"
#include "nkOSGWidget.h"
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

constexpr std::string_view kNoRenderWidget = "the host has no render widget";
constexpr std::string_view kFrameBeyondLimit = "the render widget's size is beyond what a frame can hold";

std::string reasonOf(nkWaitEnd end, std::chrono::milliseconds stall) {
  switch (end) {
    case nkWaitEnd::Stalled:
      return "the peer made no progress for " + std::to_string(stall.count()) + " ms (the stall limit)";
    case nkWaitEnd::OtherSideGone: return "the peer is gone";
    case nkWaitEnd::Stopped: return "the host is stopping";
    case nkWaitEnd::Deadline: return "its deadline passed";
    case nkWaitEnd::Dropped: return "a chunk outside the format dropped it";
    case nkWaitEnd::Completed: break;
  }
  return "the wait ended";
}

}  // namespace

bool nkMessagePipeInterfaceImpl::open(const std::string& name, bool exact) {
  std::string pipeName = exact ? name : nkPipeNameFor(name, ::getpid());
  auto newPipe = std::make_unique<nkMessagePipe>(pipeName, nkPipeRole::Host);
  newPipe->setStallLimit(nkTimeout::zeroIsForever(stall));
  newPipe->setStopFlag(stopFlag);
  newPipe->advertise(kFeatureCheckedScripts | kFeatureScriptReports | kFeatureFailureReplies | kFeatureSharedFrames);
  // The old end closes (and, as the last end, removes the objects) before the new
  // one opens, so reopening a name with no peer starts afresh.
  sharedFrames.reset();
  std::swap(pipe, newPipe);
  newPipe.reset();
  if (!pipe->open()) {
    const std::system_error& failure = *pipe->openFailure();
    using Kind = OpenOutcome::Kind;
    opened = {failure.code() == nkPipeErrc::anotherHost ? Kind::AnotherHost : Kind::Failed, failure.what()};
    report("shared memory error: " + opened.reason);
    return false;
  }
  opened = {OpenOutcome::Kind::Opened, {}};
  sharedFrames = std::make_unique<nkFrameLender>(*pipe, framesCaptured);
  return true;
}

void nkMessagePipeInterfaceImpl::close() {
  sharedFrames.reset();
  pipe.reset();
}

void nkMessagePipeInterfaceImpl::setStallLimit(std::chrono::milliseconds limit) {
  stall = limit;
  if (pipe) pipe->setStallLimit(nkTimeout::zeroIsForever(limit));
}

void nkMessagePipeInterfaceImpl::setStopFlag(const std::atomic<bool>* flag) {
  stopFlag = flag;
  if (pipe) pipe->setStopFlag(flag);
}

void nkMessagePipeInterfaceImpl::update() {
  using Kind = UpdateOutcome::Kind;
  updated = {};
  try {
    if (answerOne()) updated.kind = Kind::Answered;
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

bool nkMessagePipeInterfaceImpl::answerOne() {
  // A pipe whose open failed has no queue and reports nothing waiting.
  if (!pipe || pipe->pendingMessages() == 0) return false;
  std::string key;
  std::string value;
  if (!receiveMessage(key, value)) return false;
  if (!dispatchPlain(key, value)) dispatchExtension(key, value);
  return updated.kind != UpdateOutcome::Kind::RequestFailed;
}

void nkMessagePipeInterfaceImpl::renderedImage() {
  std::cout << "nkMessagePipeInterfaceImpl::renderedImage" << std::endl;
}

bool nkMessagePipeInterfaceImpl::receiveMessage(std::string& key, std::string& value) {
  nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
  if (pipe->receive(message, 0)) return true;
  // A dropped chunk is the wire's own way of refusing it; anything else cut a
  // message short that the peer had begun.
  if (pipe->lastWaitEnd() != nkWaitEnd::Dropped) reportAbandoned("a message from the peer");
  return false;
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
      const std::string_view refusal = sendFrame();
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

bool nkMessagePipeInterfaceImpl::sendReply(std::string_view key, std::string_view value) {
  nkPipeMessage reply(key, value);
  if (pipe->send(reply, 0)) return true;
  reportAbandoned("the reply \"" + std::string(key) + "\"");
  return false;
}

std::string_view nkMessagePipeInterfaceImpl::sendFrame() {
  nkOSGWidget* widget = nkOSGWidget::getMGLW(-1);
  if (!widget) return kNoRenderWidget;
  const std::int32_t width = widget->pixelWidth();
  const std::int32_t height = widget->pixelHeight();
  // A size whose byte count is negative or beyond the frame limit is refused before
  // anything is captured.
  const std::optional<std::size_t> frameBytes = nkFrameBytes(width, height);
  if (!frameBytes) return kFrameBeyondLimit;
  // Growing past the storage would hold the old frame beside the new one only to copy
  // pixels that the capture overwrites.
  if (*frameBytes > imageBuffer.capacity()) std::vector<std::uint8_t>().swap(imageBuffer);
  imageBuffer.resize(*frameBytes);
  widget->captureImage(imageBuffer.data(), true);
  ++framesCaptured;
  // Without its size text the pixels would be read as some other reply.
  if (!sendReply(kImageInfoKey, nkFrameSizeText({width, height}))) return {};
  if (!pipe->sendData(kImageKey, imageBuffer.data(), imageBuffer.size(), 0)) reportAbandoned("the reply \"image\"");
  return {};
}

void nkMessagePipeInterfaceImpl::reportAbandoned(std::string_view what) {
  const std::string reason = reasonOf(pipe->lastWaitEnd(), stall);
  updated = {UpdateOutcome::Kind::RequestFailed, std::string(what) + " abandoned: " + reason};
  report("nkMessagePipeInterfaceImpl: " + std::string(what) + " on pipe " + pipe->name() + " abandoned: " + reason);
}

void nkMessagePipeInterfaceImpl::report(const std::string& line) const {
  if (reportSink) {
    reportSink(line);
    return;
  }
  std::cerr << line << std::endl;
}
