#include <nkpipe/nkPeerClient.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "nkChannelJoin.h"
#include "nkMessagePipe.h"
#include "nkOwedReplies.h"
#include "nkPeerFailure.h"
#include "nkPipeExtensions.h"
#include "nkPipeProtocol.h"
#include "nkScriptReport.h"
#include "nkSharedFrameSession.h"

namespace nkpipe {

namespace {

using Kind = nkPeerError::Kind;
using Clock = std::chrono::steady_clock;
using Answer = nkOwedReplies::Answer;
using Query = nkOwedReplies::Query;

// How often a request looks whether a host that closed its end has reopened it.
constexpr std::chrono::milliseconds kReturnPollInterval(1);

// The longest a wait goes on before the caller's interrupt check runs.
constexpr std::uint32_t kInterruptCheckStepMs = 100;
constexpr std::chrono::milliseconds kInterruptCheckStep(kInterruptCheckStepMs);
// A send waits in steps of at most this long without a check; its patience is longer,
// so that a step never ends for want of progress (the caller's timeout does that).
constexpr std::chrono::hours kLongestSendStep(1);
constexpr std::chrono::hours kSendPatience(2);

std::uint32_t transportMilliseconds(std::chrono::milliseconds span) {
  const auto count = span.count();
  if (count <= 0) return 1;
  return static_cast<std::uint32_t>(std::min<decltype(span.count())>(count, std::numeric_limits<std::uint32_t>::max()));
}

bool hostKnownGone(nkMessagePipe* end) noexcept {
  try {
    return end && end->otherSide() == nkLiveness::Dead;
  } catch (...) {
    return true;
  }
}

// What the caller's own code (an interrupt check, a buffer callback) threw, carried
// past the translation below unchanged.
struct CallerFailure {
  std::exception_ptr raised;
};

template <class Callback>
auto callerCode(Callback callback) -> decltype(callback()) {
  try {
    return callback();
  } catch (...) {
    throw CallerFailure{std::current_exception()};
  }
}

// Every failure of the pipe or the system while attached ends here, named by its cause.
template <class Action>
auto translated(const std::string& pipeName, nkMessagePipe* end, Action action) -> decltype(action()) {
  try {
    return action();
  } catch (const CallerFailure& failure) {
    std::rethrow_exception(failure.raised);
  } catch (const std::system_error& error) {
    throw nkAttachedFailure(pipeName, error, hostKnownGone(end));
  }
}

nkScriptOutput::ResultForm resultFormOf(nkScriptReport::ResultForm form) {
  switch (form) {
    case nkScriptReport::ResultForm::Json: return nkScriptOutput::ResultForm::Json;
    case nkScriptReport::ResultForm::Repr: return nkScriptOutput::ResultForm::Repr;
    case nkScriptReport::ResultForm::None: break;
  }
  return nkScriptOutput::ResultForm::None;
}

std::string_view keyOf(Query query) { return query == Query::HasScene ? kHasSceneKey : kIsRunningKey; }

std::optional<Query> queryOf(std::string_view key) {
  if (key == kHasSceneKey) return Query::HasScene;
  if (key == kIsRunningKey) return Query::IsRunning;
  return std::nullopt;
}

std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  return "\"" + std::string(text.substr(0, kShown)) + (text.size() > kShown ? "..." : "") + "\"";
}

nkFrameSize parseSizeText(const std::string& pipeName, const std::string& text) {
  const std::optional<nkFrameSize> size = nkParseFrameSizeText(text);
  if (!size)
    throw nkPeerError(Kind::BadReply, "the host of pipe " + pipeName + " sent " + quoted(kImageInfoKey) + " " +
                                          quoted(text) + ", not <width>x<height>x" + std::to_string(kBytesPerPixel));
  if (!nkFrameBytes(size->width, size->height))
    throw nkPeerError(Kind::BadReply, "the host of pipe " + pipeName + " sent " + quoted(kImageInfoKey) + " " +
                                          quoted(text) + ": more than the " + std::to_string(kMaxFrameBytes) +
                                          " bytes a frame can hold");
  return *size;
}

using BufferFor = std::function<std::uint8_t*(std::int32_t width, std::int32_t height)>;

// A frame in memory of its own, from a request that writes it where it is told.
template <class Request>
nkFrame frameFrom(Request request) {
  nkFrame frame;
  const nkFrameSize size = request([&frame](std::int32_t width, std::int32_t height) {
    // The size was checked against the frame limit before the buffer is asked for.
    frame.pixels.resize(*nkFrameBytes(width, height));
    return frame.pixels.data();
  });
  frame.width = size.width;
  frame.height = size.height;
  return frame;
}

// A message received into strings of its own, whose progress outlives one wait.
struct Incoming {
  Incoming() = default;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

  std::string key;
  std::string value;
  nkPipeMessage record = nkPipeMessage::intoStrings(key, value);
};

// The end of one wait for a reply; a limit of 0 never ends.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : unlimited(limit.count() == 0), end(Clock::now() + limit) {}

  bool passed() const { return !unlimited && Clock::now() >= end; }

  // What to hand the transport for the next call: 0 waits without limit.
  std::uint32_t transportTimeout() const {
    if (unlimited) return 0;
    return transportMilliseconds(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
  }

 private:
  bool unlimited;
  Clock::time_point end;
};

}  // namespace


// What a client holds: its attached pipe end (never null), the state of its requests
// and its shared-frame session, detached from the pipe when the client goes so that
// views that outlive it hand nothing back.
class nkPeerClient::Impl {
 public:
  Impl(const std::string& exactPipeName, std::chrono::milliseconds timeout, std::function<void()> interruptCheck);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The Impl of a client, or NoHost for a moved-from one.
  static Impl& of(const std::unique_ptr<Impl>& impl);

  void setTimeout(std::chrono::milliseconds timeout);
  void runPython(const std::string& text);
  std::optional<nkScriptOutput> runPythonChecked(const std::string& text);
  CutScript cutScript() const;
  nkScriptOutput awaitCutScript();
  bool canCheckScripts();
  bool hasScene();
  bool isRunning();
  nkFrameSize renderImageInto(const BufferFor& bufferFor);
  bool offersSharedFrames() const;
  nkFrameView sharedFrame(unsigned inFlight);
  nkFrameSize fetchFrameInto(const BufferFor& bufferFor);

  std::string name;
  std::chrono::milliseconds waitLimit;
  std::function<void()> interruptCheck;

 private:
  nkMessagePipe& attachedPipe() const;
  bool askYesNo(std::string_view key);
  // The key that asks the host for `key` with an answer also when it fails: the
  // failure-reply form where the host offers it, else the key itself.
  std::string requestKeyFor(std::string_view key);
  std::uint64_t hostFeatures();
  // `request` is what the caller asked for, named when the send fails.
  void sendRequest(std::string_view key, std::string_view value, std::string_view request);
  bool sendOwedReleases(nkMessagePipe& end);
  // False when a chunk waited the whole timeout, or the host went.
  bool sendInSteps(nkMessagePipe& end, nkOutgoingMessage& message);
  // The host answers a request in its failure-reply form as asked or with its
  // reason for failing, which is the request's answer and throws RequestFailed naming
  // `request`.
  bool awaitMessage(std::string_view wantedKey, Incoming& into, const Deadline& deadline, std::string_view request,
                    const nkOwedReplies::Wait& wait);
  // A checked script's call: ended on every way out but a cut by the interrupt check.
  template <class Call>
  nkScriptOutput endingScriptCall(Call call);
  // The outcome of the checked script sent, waited for through `wait`.
  nkScriptOutput scriptOutcome(const nkOwedReplies::Wait& wait);
  // One whole message into `record`, waiting in steps so that the interrupt check runs.
  // Only a wait the ledger accounts for receives.
  bool receiveWithin(nkPipeMessage& record, const Deadline& deadline, const nkOwedReplies::Wait& wait);
  // Before a request other than a frame request: takes what earlier requests left owed.
  void takeWhatIsOwed(std::string_view request);
  void catchUp(std::string_view request);
  [[noreturn]] void failRequest(std::string_view request, const std::string& reason);
  [[noreturn]] void failWaiting(std::string_view what);
  // What a live host that does not answer may be doing.
  std::string possibleCauses(std::string_view request);
  nkFrameView lendFrame(unsigned inFlight);
  nkFrameView awaitLentFrame();
  void takeFramesInFlight();
  [[noreturn]] void failLending(const std::string& reason);
  void releaseStrayFrame(const std::string& key, const std::string& value);
  // For a Timeout's reason: what a host that shows none of our liveness leaves open.
  std::string unseenHost() const;

  // A checked script's call from its start to its end, kept past a cut by the interrupt
  // check, with the reply received so far.
  struct ScriptCall {
    explicit ScriptCall(bool reported) : reported(reported) {}
    bool reported;
    bool sent = false;
    Deadline deadline{std::chrono::milliseconds(0)};
    Incoming reply;
  };

  std::unique_ptr<nkMessagePipe> pipe;
  nkOwedReplies ledger;
  std::unique_ptr<ScriptCall> script;
  // The host's extension features once seen; 0 until then.
  std::uint64_t features = 0;
  std::shared_ptr<nkSharedFrameSession> frameSession;
};

nkPeerClient::Impl::Impl(const std::string& exactPipeName, std::chrono::milliseconds timeout,
                         std::function<void()> check)
    : name(exactPipeName), waitLimit(timeout), interruptCheck(std::move(check)) {
  auto end = std::make_unique<nkMessagePipe>(name, nkPipeRole::Peer);
  // A caller's shorter timeout bounds the open too.
  if (timeout.count() > 0 && nkTimeout::of(timeout) < nkMessagePipe::kDefaultOpenPatience)
    end->setOpenPatience(nkTimeout::of(timeout));
  std::function<void()> checkWhileJoining;
  if (interruptCheck) checkWhileJoining = [this] { callerCode(interruptCheck); };
  try {
    try {
      nkAttachBesideChannels(*end, timeout, checkWhileJoining);
    } catch (const std::system_error& error) {
      throw nkAttachFailure(name, error);
    }
    // On a channel of its own where the host offers one; the plain pipe is left at once.
    if (std::unique_ptr<nkMessagePipe> channel = nkJoinChannel(*end, timeout, checkWhileJoining))
      end = std::move(channel);
  } catch (const CallerFailure& failure) {
    std::rethrow_exception(failure.raised);
  }
  pipe = std::move(end);
}

nkPeerClient::Impl::~Impl() {
  if (frameSession) frameSession->detach();
}

nkPeerClient::Impl& nkPeerClient::Impl::of(const std::unique_ptr<Impl>& impl) {
  if (!impl) throw nkPeerError(Kind::NoHost, "this client holds no pipe: it was moved from");
  return *impl;
}

void nkPeerClient::Impl::setTimeout(std::chrono::milliseconds timeout) {
  waitLimit = timeout;
  if (frameSession) frameSession->setTimeout(timeout);
}

nkMessagePipe& nkPeerClient::Impl::attachedPipe() const {
  if (pipe->isInherited())
    throw nkPeerError(Kind::HostGone, "this process was forked from the one that attached to pipe " + name +
                                          ": its copy of the client neither reads nor writes (attach anew)");
  return *pipe;
}

void nkPeerClient::Impl::runPython(const std::string& text) {
  translated(name, pipe.get(), [&] { sendRequest(kPythonKey, text, kPythonKey); });
}

bool nkPeerClient::Impl::canCheckScripts() {
  return translated(name, pipe.get(), [&] { return (hostFeatures() & kFeatureCheckedScripts) != 0; });
}

std::optional<nkScriptOutput> nkPeerClient::Impl::runPythonChecked(const std::string& text) {
  return translated(name, pipe.get(), [&]() -> std::optional<nkScriptOutput> {
    const std::uint64_t features = hostFeatures();
    if ((features & kFeatureCheckedScripts) == 0) {
      sendRequest(kPythonKey, text, kPythonKey);
      return std::nullopt;
    }
    script = std::make_unique<ScriptCall>((features & kFeatureScriptReports) != 0);
    return endingScriptCall([&] {
      takeWhatIsOwed(kPythonKey);
      sendRequest(script->reported ? kReportedPythonKey : kCheckedPythonKey, text, kPythonKey);
      script->sent = true;
      script->deadline = Deadline(waitLimit);
      const nkOwedReplies::Wait wait = ledger.await(Answer::Script);
      return scriptOutcome(wait);
    });
  });
}

nkPeerClient::CutScript nkPeerClient::Impl::cutScript() const {
  if (!script) return CutScript::None;
  if (!script->sent) return CutScript::Unsent;
  return ledger.state() == nkOwedReplies::State::Suspended ? CutScript::Owed : CutScript::Lost;
}

nkScriptOutput nkPeerClient::Impl::awaitCutScript() {
  if (cutScript() != CutScript::Owed)
    throw nkPeerError(Kind::BadArgument, "awaitCutScript: no checked script's wait on pipe " + name +
                                             " was cut short and is still owed");
  return translated(name, pipe.get(), [&] {
    return endingScriptCall([&] {
      const nkOwedReplies::Wait wait = ledger.resume();
      return scriptOutcome(wait);
    });
  });
}

template <class Call>
nkScriptOutput nkPeerClient::Impl::endingScriptCall(Call call) {
  try {
    nkScriptOutput output = call();
    script.reset();
    return output;
  } catch (const CallerFailure&) {
    throw;
  } catch (...) {
    script.reset();
    throw;
  }
}

nkScriptOutput nkPeerClient::Impl::scriptOutcome(const nkOwedReplies::Wait& wait) {
  if (!awaitMessage(script->reported ? kScriptReportKey : kScriptOutcomeKey, script->reply, script->deadline,
                    kPythonKey, wait))
    failWaiting(kPythonKey);
  ledger.answered();
  const std::string& answer = script->reply.value;
  const std::string failed = "the script failed in the host of pipe " + name + ":\n";
  if (!script->reported) {
    if (answer == kScriptSucceeded) return nkScriptOutput{};
    throw nkScriptError(failed + answer, "", "", answer, {});
  }
  std::optional<nkScriptReport> report = nkDecodeScriptReport(answer);
  if (!report)
    throw nkPeerError(Kind::BadReply, "the host of pipe " + name + " sent a script report out of form: " + quoted(answer));
  nkScriptOutput output{std::move(report->output), std::move(report->errors), resultFormOf(report->resultForm),
                        std::move(report->result)};
  if (report->succeeded) return output;
  const std::string what = failed + (!report->traceback.empty() ? report->traceback : report->errorMessage);
  throw nkScriptError(what, std::move(report->errorType), std::move(report->errorMessage),
                      std::move(report->traceback), std::move(output));
}

bool nkPeerClient::Impl::hasScene() {
  return translated(name, pipe.get(), [&] { return askYesNo(kHasSceneKey); });
}

bool nkPeerClient::Impl::isRunning() {
  return translated(name, pipe.get(), [&] { return askYesNo(kIsRunningKey); });
}

nkFrameSize nkPeerClient::Impl::renderImageInto(const BufferFor& bufferFor) {
  return translated(name, pipe.get(), [&] {
    takeWhatIsOwed(kRenderImageKey);
    sendRequest(requestKeyFor(kRenderImageKey), "", kRenderImageKey);
    // The answer is the size and then the frame: any way out before its end leaves the
    // rest to be dropped.
    const nkOwedReplies::Wait wait = ledger.await(Answer::Plain);
    Incoming info;
    if (!awaitMessage(kImageInfoKey, info, Deadline(waitLimit), kRenderImageKey, wait)) failWaiting(kRenderImageKey);
    const std::string& sizeText = info.value;
    const nkFrameSize size = parseSizeText(name, sizeText);
    const std::size_t bytes = *nkFrameBytes(size.width, size.height);
    std::uint8_t* target = callerCode([&] { return bufferFor(size.width, size.height); });
    if (!target && bytes != 0)
      throw nkPeerError(Kind::BadArgument, "renderImageInto: the caller gave no buffer for a frame of " + sizeText);

    std::string key;
    std::string value;
    for (;;) {
      // Chunks go straight into the caller's buffer; a message of another size is
      // refused by the cursor and skipped.
      nkPipeMessage record =
          bytes != 0 ? nkPipeMessage::intoBuffer(key, target, bytes) : nkPipeMessage::intoStrings(key, value);
      // The limit bounds each chunk, not the whole frame.
      if (!receiveWithin(record, Deadline(waitLimit), wait)) failWaiting(kImageKey);
      if (key == kImageKey && (bytes != 0 || value.empty())) break;
    }
    ledger.answered();
    return size;
  });
}

bool nkPeerClient::Impl::askYesNo(std::string_view key) {
  attachedPipe();
  takeWhatIsOwed(key);
  sendRequest(requestKeyFor(key), "", key);
  // A query whose wait ends without its answer stays owed.
  const nkOwedReplies::Wait wait = ledger.await(key == kHasSceneKey ? Answer::HasScene : Answer::IsRunning);
  Incoming answer;
  if (!awaitMessage(key, answer, Deadline(waitLimit), key, wait)) failWaiting(key);
  ledger.answered();
  const std::string& value = answer.value;
  if (value == kTrueValue) return true;
  if (value == kFalseValue) return false;
  throw nkPeerError(Kind::BadReply,
                    "the host of pipe " + name + " answered " + quoted(key) + " with " + quoted(value));
}

std::uint64_t nkPeerClient::Impl::hostFeatures() {
  // A host advertises right after its open: until then, look again on each request.
  if (features == 0) features = attachedPipe().advertisedFeatures();
  return features;
}

std::string nkPeerClient::Impl::requestKeyFor(std::string_view key) {
  if ((hostFeatures() & kFeatureFailureReplies) == 0) return std::string(key);
  return answeredRequestKey(key);
}

void nkPeerClient::Impl::sendRequest(std::string_view key, std::string_view value, std::string_view request) {
  nkMessagePipe& end = attachedPipe();
  // A request queued while no host lives would be run by whichever host opens next.
  // A host process that closed its end and lives on may be reopening it.
  const Deadline deadline(waitLimit);
  for (auto checked = Clock::now(); end.otherSide() == nkLiveness::Dead;) {
    if (!end.otherSideMayReturn() || deadline.passed())
      throw nkPeerError(Kind::HostGone, "the host of pipe " + name + " is gone");
    std::this_thread::sleep_for(kReturnPollInterval);
    if (interruptCheck && Clock::now() - checked >= kInterruptCheckStep) {
      callerCode(interruptCheck);
      checked = Clock::now();
    }
  }
  nkChunkBuffer buffer;
  nkOutgoingMessage message(key, value, buffer);
  bool sent = false;
  try {
    sent = sendOwedReleases(end) && sendInSteps(end, message);
  } catch (...) {
    ledger.gaveUp();
    throw;
  }
  if (sent) return;
  // Part of the request may be in the pipe: what comes back from here on answers nothing.
  ledger.gaveUp();
  if (end.otherSide() == nkLiveness::Dead) throw nkPeerError(Kind::HostGone, "the host of pipe " + name + " is gone");
  const std::string size = value.empty() ? "" : " (" + std::to_string(value.size()) + " bytes)";
  throw nkPeerError(Kind::Timeout, "the host of pipe " + name + " did not take " + quoted(request) + size + " within " +
                                       std::to_string(waitLimit.count()) + " ms: its queue stays full or locked" +
                                       unseenHost());
}

// Releases whose views went while the host's queue was full go ahead of the request,
// waiting as it does. Each is one chunk: one not sent left nothing in the pipe.
bool nkPeerClient::Impl::sendOwedReleases(nkMessagePipe& end) {
  if (!frameSession) return true;
  while (const std::string* release = frameSession->nextOwedRelease()) {
    nkChunkBuffer buffer;
    nkOutgoingMessage message(kFrameReleaseKey, *release, buffer);
    if (!sendInSteps(end, message)) return false;
    frameSession->owedReleaseSent();
  }
  return true;
}

// Each chunk waits up to the timeout, as one waiting send's would, in steps between
// which the interrupt check runs. A chunk the queue has not taken stays in the message
// and goes first in the next step, so the host gets the chunks of one whole send or, cut
// off, a beginning that it drops unread when the next message begins.
bool nkPeerClient::Impl::sendInSteps(nkMessagePipe& end, nkOutgoingMessage& message) {
  Clock::time_point progress = Clock::now();
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point stepEnd = waitLimit.count() == 0 ? now + kLongestSendStep : progress + waitLimit;
    if (interruptCheck) stepEnd = std::min(stepEnd, now + kInterruptCheckStep);
    const nkMoveResult moved = end.sendSome(message, nkMoveBudget{kSendPatience, stepEnd});
    if (moved.end == nkMoveEnd::Completed) return true;
    if (moved.end == nkMoveEnd::OtherSideGone) return false;
    if (moved.end == nkMoveEnd::Refused)
      throw nkPeerError(Kind::BadArgument, "the chunk format cannot carry " + quoted(message.key()) + " of " +
                                               std::to_string(message.message.size) + " bytes");
    if (moved.chunks > 0) progress = Clock::now();
    else if (waitLimit.count() != 0 && Clock::now() - progress >= waitLimit) return false;
    if (interruptCheck) callerCode(interruptCheck);
  }
}

bool nkPeerClient::Impl::awaitMessage(std::string_view wantedKey, Incoming& into, const Deadline& deadline,
                                      std::string_view request, const nkOwedReplies::Wait& wait) {
  for (;;) {
    if (deadline.passed()) return false;
    if (!receiveWithin(into.record, deadline, wait)) return false;
    if (into.key == wantedKey) return true;
    if (into.key == kRequestFailedKey) {
      ledger.answered();
      failRequest(request, into.value);
    }
  }
}

bool nkPeerClient::Impl::receiveWithin(nkPipeMessage& record, const Deadline& deadline,
                                       const nkOwedReplies::Wait& /*wait*/) {
  nkMessagePipe& end = attachedPipe();
  for (;;) {
    std::uint32_t timeout = deadline.transportTimeout();
    if (interruptCheck && (timeout == 0 || timeout > kInterruptCheckStepMs)) timeout = kInterruptCheckStepMs;
    // A receive cut short by its timeout keeps its progress in the record and goes on.
    if (end.receive(record, timeout)) return true;
    if (deadline.passed()) return false;
    // A refused chunk (the rest of a reply that was abandoned or meant for an earlier
    // peer) ends only the message it belonged to, not the wait for the next one.
    if (end.lastWaitEnd() == nkWaitEnd::Dropped) continue;
    if (!interruptCheck || end.lastWaitEnd() != nkWaitEnd::Deadline) return false;
    // Whatever it throws gives the wait up through the ledger, but for a script's
    // outcome, which stays owed to the call that was cut short.
    try {
      callerCode(interruptCheck);
    } catch (...) {
      ledger.cutShort();
      throw;
    }
  }
}

// The host answers in the order it was asked and always answers the two queries.
// So once it has answered a marker query sent now, every reply still owed to an
// earlier request has arrived before it, and all of those are dropped. An earlier
// peer of the same pipe may have left requests and replies too; only its
// unanswered queries of the marker's key can still be mistaken for the marker.
void nkPeerClient::Impl::takeWhatIsOwed(std::string_view request) {
  takeFramesInFlight();
  catchUp(request);
}

void nkPeerClient::Impl::catchUp(std::string_view request) {
  // The outcome still owed to a script's call that was cut short is skipped like any late reply.
  if (ledger.state() == nkOwedReplies::State::Suspended) ledger.gaveUp();
  if (ledger.state() != nkOwedReplies::State::Unsettled) return;
  nkMessagePipe& end = attachedPipe();
  sendRequest(keyOf(ledger.marker()), "", request);
  const nkOwedReplies::Wait wait = ledger.catchUp();

  const Deadline deadline(waitLimit);
  std::string key;
  std::string value;
  for (;;) {
    nkPipeMessage record = nkPipeMessage::intoStrings(key, value);
    if (deadline.passed() || !receiveWithin(record, deadline, wait)) {
      if (end.otherSide() == nkLiveness::Dead) throw nkPeerError(Kind::HostGone, "the host of pipe " + name + " is gone");
      // The host has not come to the marker, let alone to the request.
      throw nkPeerError(Kind::Timeout, "the host of pipe " + name + " did not answer " + quoted(request) +
                                           " within " + std::to_string(waitLimit.count()) + " ms" +
                                           possibleCauses(request));
    }
    releaseStrayFrame(key, value);
    if (ledger.caughtUpBy(queryOf(key))) return;
  }
}

// A live host that does not answer may be in any of several states; the peer cannot
// tell which, the host's error stream can.
std::string nkPeerClient::Impl::possibleCauses(std::string_view request) {
  if ((hostFeatures() & kFeatureFailureReplies) != 0) return ": it may be busy in a script or not polling (see its error stream)";
  const std::string noWidget = request == kRenderImageKey ? "have no render widget, " : "";
  return ": it may " + noWidget + "be busy in a script or not polling, or have failed on the request (see its error stream)" +
         unseenHost();
}

void nkPeerClient::Impl::failRequest(std::string_view request, const std::string& reason) {
  throw nkPeerError(Kind::RequestFailed, "the host of pipe " + name + " failed on " + quoted(request) + ": " + reason);
}

void nkPeerClient::Impl::failWaiting(std::string_view what) {
  if (attachedPipe().otherSide() == nkLiveness::Dead) throw nkPeerError(Kind::HostGone, "the host of pipe " + name + " is gone");
  if (what == kImageKey)
    throw nkPeerError(Kind::Timeout, "the host of pipe " + name + " did not send the rest of " + quoted(kImageKey) +
                                         " within " + std::to_string(waitLimit.count()) + " ms" + unseenHost());
  throw nkPeerError(Kind::Timeout, "the host of pipe " + name + " did not answer " + quoted(what) + " within " +
                                       std::to_string(waitLimit.count()) + " ms" + possibleCauses(what));
}

bool nkPeerClient::Impl::offersSharedFrames() const {
  return (pipe->advertisedFeatures() & kFeatureSharedFrames) != 0;
}

nkFrameView nkPeerClient::Impl::sharedFrame(unsigned inFlight) { return lendFrame(inFlight); }

nkFrameSize nkPeerClient::Impl::fetchFrameInto(const BufferFor& bufferFor) {
  if (offersSharedFrames() && !ledger.lendingRefused()) {
    std::optional<nkFrameView> view;
    try {
      view = lendFrame(1);
    } catch (const nkPeerError& error) {
      // The queues still carry the frame when this peer holds every slot in views of its
      // own (AllSlotsLent), when the host has no frame to lend (RequestFailed: the plain
      // request then gets the wire's answers) or when the segment cannot be had: for
      // now (OutOfResources) or for good (BadReply).
      const Kind kind = error.kind();
      if (kind != Kind::AllSlotsLent && kind != Kind::RequestFailed && kind != Kind::OutOfResources &&
          kind != Kind::BadReply)
        throw;
      if (kind == Kind::BadReply) ledger.refuseLending();
    }
    if (view) {
      std::uint8_t* target = bufferFor(view->width(), view->height());
      std::memcpy(target, view->pixels(), view->byteCount());
      return nkFrameSize{view->width(), view->height()};
    }
  }
  return renderImageInto(bufferFor);
}

nkFrameView nkPeerClient::Impl::lendFrame(unsigned inFlight) {
  if (inFlight < 1 || inFlight > kMaxFramesInFlight)
    throw nkPeerError(Kind::BadArgument, "sharedFrame: " + std::to_string(inFlight) + " requests in flight, not 1 or " +
                                             std::to_string(kMaxFramesInFlight));
  return translated(name, pipe.get(), [&] {
    nkMessagePipe& end = attachedPipe();
    if (!offersSharedFrames())
      throw nkPeerError(Kind::NotOffered, "the host of pipe " + name + " does not offer shared frames");
    if (!frameSession) frameSession = std::make_shared<nkSharedFrameSession>(end, waitLimit);
    // Frames still in flight are this request's own answers, in order; other requests
    // left nothing owed but what the catch-up skips. A failure names what the caller
    // asked for: a frame.
    catchUp(kRenderImageKey);
    const std::string request = nkEncode(nkFrameRequest{frameSession->peerToken()});
    const auto topUp = [&] {
      while (ledger.framesInFlight() < inFlight) {
        sendRequest(kFrameRequestKey, request, kRenderImageKey);
        ledger.frameRequested();
      }
    };
    const bool sentAhead = ledger.framesInFlight() > 0;
    topUp();
    try {
      return awaitLentFrame();
    } catch (const nkPeerError& error) {
      // A request an earlier call sent ahead was refused for the slots lent then; the
      // views released since may have freed one, so this call asks once for itself.
      if (error.kind() != Kind::AllSlotsLent || !sentAhead) throw;
    }
    topUp();
    return awaitLentFrame();
  });
}

// Takes the answer to the oldest frame request: a view of the lent slot, or the error
// its refusal stands for. Answers to another token (an earlier peer's) are skipped.
nkFrameView nkPeerClient::Impl::awaitLentFrame() {
  const std::uint64_t token = frameSession->peerToken();
  const nkOwedReplies::Wait wait = ledger.await(Answer::Frame);
  const Deadline deadline(waitLimit);
  std::string key;
  std::string value;
  for (;;) {
    nkPipeMessage record = nkPipeMessage::intoStrings(key, value);
    // What is still owed arrives as strays, whose slots the next catch-up hands back.
    if (deadline.passed() || !receiveWithin(record, deadline, wait)) failWaiting(kRenderImageKey);
    if (key == kFrameRefusedKey) {
      const auto refusal = nkDecodeFrameRefusal(value);
      if (!refusal || refusal->peerToken != token) continue;
      ledger.answered();
      failLending(refusal->reason);
    }
    if (key != kFrameGrantKey) continue;
    const auto grant = nkDecodeFrameGrant(value);
    if (!grant || grant->peerToken != token) continue;
    ledger.answered();
    // The loan hands the slot back on every way out, refusals of the segment included.
    auto loan = std::make_unique<nkFrameLoan>(frameSession, nullptr, *grant);
    try {
      loan->segment = frameSession->segment(*grant);
    } catch (const std::system_error& error) {
      // Out of descriptors or memory now, this peer may map the next grant.
      if (std::optional<nkPeerError> refused = nkOutOfResources(name, error)) throw *refused;
      throw nkPeerError(Kind::BadReply, "the host of pipe " + name + " lent a frame this peer refuses: " + error.what());
    }
    const nkFrameSegmentHeader& header = loan->segment->header();
    if (grant->slot >= header.slotCount || grant->width != header.width || grant->height != header.height ||
        header.slots[grant->slot].sequence != grant->sequence || !header.slots[grant->slot].lent)
      throw nkPeerError(Kind::BadReply, "the host of pipe " + name + " lent slot " + std::to_string(grant->slot) +
                                            " of frame " + std::to_string(grant->sequence) +
                                            ", which its segment does not show lent");
    return nkFrameView(std::move(loan));
  }
}

// The host's reason for refusing a frame request: every slot lent, no frame to lend
// (with why, from hosts that say), or why its segment cannot be had.
void nkPeerClient::Impl::failLending(const std::string& reason) {
  if (reason == kFrameBusyReason)
    throw nkPeerError(Kind::AllSlotsLent, "every shared frame slot of the host of pipe " + name +
                                              " is lent to this peer: release a frame view first");
  if (const std::optional<std::string_view> why = nkNoFrameCause(reason))
    failRequest(kRenderImageKey, "it has no frame to lend: " +
                                     (why->empty() ? std::string("no render widget, or a frame size of 0")
                                                   : std::string(*why)));
  throw nkPeerError(Kind::BadReply, "the host of pipe " + name + " cannot lend frames: " + reason);
}

// Before a request of another kind: takes the answers still owed to frame requests and
// hands their slots back, so that they are neither skipped unseen nor left lent.
void nkPeerClient::Impl::takeFramesInFlight() {
  while (ledger.framesInFlight() > 0) {
    try {
      awaitLentFrame();  // the view goes at once, handing its slot back
    } catch (const nkPeerError& error) {
      // A refusal has been taken like a grant; after a timeout nothing is owed any
      // more, and the catch-up of the next request deals with what still comes.
      if (error.kind() == Kind::HostGone) throw;
    }
  }
}

void nkPeerClient::Impl::releaseStrayFrame(const std::string& key, const std::string& value) {
  if (key != kFrameGrantKey || !frameSession) return;
  const auto grant = nkDecodeFrameGrant(value);
  if (grant && grant->peerToken == frameSession->peerToken()) frameSession->release(*grant);
}

std::string nkPeerClient::Impl::unseenHost() const {
  if (pipe->otherSide() != nkLiveness::Unknown) return "";
  return "; whether the host lives cannot be seen: it shows no liveness of ours";
}

nkPeerClient::nkPeerClient(const std::string& exactPipeName, std::chrono::milliseconds timeout,
                           std::function<void()> interruptCheck)
    : impl(std::make_unique<Impl>(exactPipeName, timeout, std::move(interruptCheck))) {}
nkPeerClient::~nkPeerClient() = default;
nkPeerClient::nkPeerClient(nkPeerClient&& other) noexcept = default;
nkPeerClient& nkPeerClient::operator=(nkPeerClient&& other) noexcept = default;

void nkPeerClient::setTimeout(std::chrono::milliseconds timeout) {
  if (impl) impl->setTimeout(timeout);
}

std::chrono::milliseconds nkPeerClient::timeout() const {
  return impl ? impl->waitLimit : std::chrono::milliseconds(0);
}

const std::string& nkPeerClient::pipeName() const {
  static const std::string none;
  return impl ? impl->name : none;
}

void nkPeerClient::setInterruptCheck(std::function<void()> check) {
  if (impl) impl->interruptCheck = std::move(check);
}

void nkPeerClient::runPython(const std::string& text) { Impl::of(impl).runPython(text); }
std::optional<nkScriptOutput> nkPeerClient::runPythonChecked(const std::string& text) {
  return Impl::of(impl).runPythonChecked(text);
}
nkPeerClient::CutScript nkPeerClient::cutScript() const { return impl ? impl->cutScript() : CutScript::None; }
nkScriptOutput nkPeerClient::awaitCutScript() { return Impl::of(impl).awaitCutScript(); }
bool nkPeerClient::canCheckScripts() { return Impl::of(impl).canCheckScripts(); }
bool nkPeerClient::hasScene() { return Impl::of(impl).hasScene(); }
bool nkPeerClient::isRunning() { return Impl::of(impl).isRunning(); }

nkFrame nkPeerClient::renderImage() {
  return frameFrom([this](const BufferFor& bufferFor) { return renderImageInto(bufferFor); });
}

nkFrameSize nkPeerClient::renderImageInto(const BufferFor& bufferFor) {
  return Impl::of(impl).renderImageInto(bufferFor);
}

bool nkPeerClient::offersSharedFrames() const { return impl && impl->offersSharedFrames(); }
nkFrameView nkPeerClient::sharedFrame(unsigned inFlight) { return Impl::of(impl).sharedFrame(inFlight); }

nkFrameSize nkPeerClient::fetchFrameInto(const BufferFor& bufferFor) {
  return Impl::of(impl).fetchFrameInto(bufferFor);
}

nkFrame nkPeerClient::fetchFrame() {
  return frameFrom([this](const BufferFor& bufferFor) { return fetchFrameInto(bufferFor); });
}

}  // namespace nkpipe
