/*
 * Drives a child process by text: a call tells the child one line, and the child's answer line is
 * turned back into a value or an exception. tell() numbers the answer to come, and answerTo()
 * reads answers in the order they arrive, keeping those of other commands in `unclaimed` until
 * they are asked for. A command that answers twice takes its second number by hand, so `told` must
 * stay in step with the answers the child really gives. Several blocking calls are just their
 * start... form followed at once by get().
 */
#include "nkRemoteEnd.h"

#include <sstream>
#include <stdexcept>
#include <utility>

#include "nkDrivenEnd.h"
#include "nkEndLines.h"

using nkpipe::nkPeerError;
using nkpipe::nkPeerErrorKindName;

using namespace nkEndLines;

namespace {

// A working child answers well within this; it only keeps a broken test from hanging.
constexpr auto kPatience = std::chrono::seconds(60);

std::string millisecondsWord(std::chrono::milliseconds span) { return std::to_string(span.count()); }

// The words after "ok"; a failure in the child throws.
std::string okWords(const std::string& answer) {
  if (answer == kOk) return "";
  // kOk must stay an array: sizeof counts its closing zero, which makes up for the space after the
  // word. "ok none" is cut at 3 and gives "none".
  if (answer.rfind(std::string(kOk) + " ", 0) == 0) return answer.substr(sizeof kOk);
  throw std::runtime_error("the driven end: " + answer);
}

// For commands whose answer carries nothing: it only throws when the answer is not ok, and drops
// any words after it.
void nothing(const std::string& answer) { okWords(answer); }

// An ok without a number throws too, from std::stoull.
std::uint64_t number(const std::string& answer) { return std::stoull(okWords(answer)); }

std::optional<nkEndMessage> received(const std::string& answer) {
  std::istringstream words(okWords(answer));
  const std::string key = next<std::string>(words, "a key");
  // The word is compared as it came, before bytes() turns it into a key.
  if (key == "none") return std::nullopt;
  return nkEndMessage{bytes(key), bytes(next<std::string>(words, "a value")), 0};
}

// Reads key, value and chunk count in threes until no word is left, so a bare "ok" gives an empty
// list.
std::vector<nkEndMessage> receivedCounting(const std::string& answer) {
  std::istringstream words(okWords(answer));
  std::vector<nkEndMessage> messages;
  for (std::string key; words >> key;) {
    nkEndMessage message{bytes(key), bytes(next<std::string>(words, "a value")), 0};
    message.chunks = next<std::uint64_t>(words, "a chunk count");
    messages.push_back(std::move(message));
  }
  return messages;
}

nkEndSide sideOf(const std::string& words) {
  if (words == "primary") return nkEndSide::Primary;
  if (words == "secondary") return nkEndSide::Secondary;
  throw std::runtime_error("the driven end took the side \"" + words + "\"");
}

nkClientResult clientResult(const std::string& answer) {
  const std::string errorPrefix = std::string(kError) + " ";
  // What is neither an error nor ok still throws in okWords(): only the client's own errors become
  // a result.
  if (answer.rfind(errorPrefix, 0) != 0) return nkClientResult::answered(okWords(answer));
  std::istringstream words(answer.substr(errorPrefix.size()));
  const std::string kind = next<std::string>(words, "an error's kind");
  nkClientResult result;
  // The text is the rest of the line, its spaces included; std::ws drops the one left after the
  // kind.
  std::getline(words >> std::ws, result.what);
  // The kind travels by name and is looked up here, so a new Kind has to join this list or its
  // answers throw below.
  for (const nkPeerError::Kind known :
       {nkPeerError::Kind::NoHost, nkPeerError::Kind::Busy, nkPeerError::Kind::HostGone, nkPeerError::Kind::Timeout,
        nkPeerError::Kind::BadReply, nkPeerError::Kind::RequestFailed, nkPeerError::Kind::ScriptFailed,
        nkPeerError::Kind::AllSlotsLent, nkPeerError::Kind::BadArgument, nkPeerError::Kind::NotOffered,
        nkPeerError::Kind::OutOfResources, nkPeerError::Kind::LimitReached}) {
    if (kind == nkPeerErrorKindName(known)) result.kind = known;
  }
  // kFailure marks an exception that was no peer error: `kind` stays empty and only `what` tells
  // what happened.
  if (!result.kind && kind != kFailure) throw std::runtime_error("the driven end: " + answer);
  return result;
}

std::string keyed(const char* verb, const std::string& key, const std::string& value) {
  return std::string(verb) + " " + word(key) + " " + word(value);
}

}  // namespace

// The chunks count as well: a message taken through the end (0) differs from the same one counted
// as 2 chunks.
bool operator==(const nkEndMessage& left, const nkEndMessage& right) {
  return left.key == right.key && left.value == right.value && left.chunks == right.chunks;
}

std::ostream& operator<<(std::ostream& out, const nkEndMessage& message) {
  // A value of 24 bytes is shown whole; one of 30 shows its first 24 and then "...".
  constexpr std::size_t kShown = 24;
  out << "{" << message.key << ", " << message.value.size() << " bytes \"" << message.value.substr(0, kShown)
      << (message.value.size() > kShown ? "...\"" : "\"");
  if (message.chunks != 0) out << ", " << message.chunks << " chunks";
  return out << "}";
}

bool operator==(const nkClientResult& left, const nkClientResult& right) {
  return left.ok == right.ok && left.value == right.value && left.kind == right.kind && left.what == right.what;
}

std::ostream& operator<<(std::ostream& out, const nkClientResult& result) {
  if (result.ok) return out << "answered \"" << result.value << "\"";
  return out << "threw " << (result.kind ? nkPeerErrorKindName(*result.kind) : "a failure") << ": " << result.what;
}

// The lambda copies the name and the role, so it does not depend on the constructor's arguments
// staying alive.
nkRemoteEnd::nkRemoteEnd(const std::string& pipeName, nkPipeRole role)
    : child([pipeName, role](nkParentLink& link) { return nkServeDrivenEnd(pipeName, role, link); }) {}

// The program gets the pipe's name alone; a role can be chosen only with the other constructor.
nkRemoteEnd::nkRemoteEnd(Exec, const std::string& pipeName) : child({NK_DRIVEN_END_PROGRAM, pipeName}) {}

std::uint64_t nkRemoteEnd::tell(const std::string& line) {
  child.tell(line);
  // Counted only after the line is told: if that throws, no number is used up and the later ones
  // still match.
  return told++;
}

// Takes in only what has already come. An answer claimed earlier still counts as answered, so
// ready() stays true after get().
bool nkRemoteEnd::answered(std::uint64_t sequence) {
  while (read <= sequence && child.hasAnswer()) unclaimed[read++] = child.answer(kPatience);
  return read > sequence;
}

// With answers 0 and 1 outstanding, asking for 1 reads both and keeps 0, which a later call finds
// without waiting. The patience is for each answer read, not for the whole call. The right side of
// the assignment runs first, so when child.answer() throws, `read` does not move.
std::string nkRemoteEnd::answerTo(std::uint64_t sequence) {
  while (read <= sequence) unclaimed[read++] = child.answer(kPatience);
  const auto found = unclaimed.find(sequence);
  if (found == unclaimed.end()) throw std::logic_error("nkRemoteEnd: an answer was taken twice");
  std::string answer = std::move(found->second);
  // Erased so that a second claim of the same number is noticed above instead of giving an empty
  // string.
  unclaimed.erase(found);
  return answer;
}

std::optional<nkEndSide> nkRemoteEnd::open() {
  const std::string words = okWords(answerTo(tell(kOpen)));
  // An open that fails is an ok answer with the word "failed", unlike a failure of the child,
  // which throws in okWords().
  if (words == "failed") return std::nullopt;
  return sideOf(words);
}

nkRemoteEnd::Pending<std::string> nkRemoteEnd::startOpenChannel(std::chrono::milliseconds timeout) {
  return start<std::string>(std::string(kOpenChannel) + " " + millisecondsWord(timeout), okWords);
}

nkEndSide nkRemoteEnd::side() { return sideOf(okWords(answerTo(tell(kSide)))); }

void nkRemoteEnd::close() { nothing(answerTo(tell(kClose))); }

std::uint64_t nkRemoteEnd::features() { return number(answerTo(tell(kFeatures))); }

std::uint64_t nkRemoteEnd::pending() { return number(answerTo(tell(kPending))); }

void nkRemoteEnd::send(const std::string& key, const std::string& value) { startSend(key, value).get(); }

nkRemoteEnd::Pending<void> nkRemoteEnd::startSend(const std::string& key, const std::string& value) {
  return start<void>(keyed(kSend, key, value), nothing);
}

std::optional<nkEndMessage> nkRemoteEnd::receive(std::chrono::milliseconds timeout) {
  return startReceive(timeout).get();
}

nkRemoteEnd::Pending<std::optional<nkEndMessage>> nkRemoteEnd::startReceive(std::chrono::milliseconds timeout) {
  return start<std::optional<nkEndMessage>>(std::string(kReceive) + " " + millisecondsWord(timeout), received);
}

nkRemoteEnd::Pending<std::optional<nkEndMessage>> nkRemoteEnd::receiveInTheBackground() {
  // This command answers twice. If tell() gives 5 here, the message will be answer 6 and the next
  // command gets 7.
  const std::uint64_t saying = tell(kReceiveSayingSo);
  // The second answer of the same command.
  const Pending<std::optional<nkEndMessage>> result(this, told++, received);
  // Waited for only after the second number is taken: should this throw, later commands are still
  // numbered rightly.
  nothing(answerTo(saying));
  return result;
}

void nkRemoteEnd::sendFirstChunk(const std::string& key, const std::string& value) {
  nothing(answerTo(tell(keyed(kSendFirst, key, value))));
}

// Carries no key or value, so it relies on a sendFirstChunk() told before it.
nkRemoteEnd::Pending<void> nkRemoteEnd::startSendRest() { return start<void>(kSendRest, nothing); }

void nkRemoteEnd::announce(const std::string& key, std::uint64_t size) { startAnnounce(key, size).get(); }

nkRemoteEnd::Pending<void> nkRemoteEnd::startAnnounce(const std::string& key, std::uint64_t size) {
  return start<void>(std::string(kAnnounce) + " " + word(key) + " " + std::to_string(size), nothing);
}

nkRemoteEnd::Pending<void> nkRemoteEnd::startGarbage(std::uint64_t count, std::uint64_t seed) {
  return start<void>(std::string(kGarbage) + " " + std::to_string(count) + " " + std::to_string(seed), nothing);
}

void nkRemoteEnd::sendRefusedKey() { nothing(answerTo(tell(kRefusedKey))); }

std::vector<nkEndMessage> nkRemoteEnd::receiveCounting(std::size_t count) {
  return startReceiveCounting(count).get();
}

nkRemoteEnd::Pending<std::vector<nkEndMessage>> nkRemoteEnd::startReceiveCounting(std::size_t count) {
  return start<std::vector<nkEndMessage>>(std::string(kReceiveCounting) + " " + std::to_string(count),
                                          receivedCounting);
}

nkRemoteEnd::Pending<std::string> nkRemoteEnd::startFramePaced(std::uint64_t every, std::chrono::milliseconds pause) {
  return start<std::string>(std::string(kFramePaced) + " " + std::to_string(every) + " " + millisecondsWord(pause),
                            okWords);
}

void nkRemoteEnd::holdMutex() { nothing(answerTo(tell(kHoldMutex))); }

void nkRemoteEnd::holdSlot(nkLivenessSlot slot) {
  // The slot crosses as the enum's number, so both processes must agree on its values.
  nothing(answerTo(tell(std::string(kHoldSlot) + " " + std::to_string(static_cast<int>(slot)))));
}

// Only one pending release is remembered, so a lock must be released before another is held.
void nkRemoteEnd::holdQueueLock(bool firstQueue) {
  const std::uint64_t held = tell(std::string(kHoldQueueLock) + " " + (firstQueue ? "first" : "second"));
  // The second answer of the same command, given once the lock is let go.
  queueLockReleased = told++;
  nothing(answerTo(held));
}

void nkRemoteEnd::releaseQueueLock() {
  if (!queueLockReleased) throw std::logic_error("nkRemoteEnd: no queue lock is held");
  // Told to the child directly, not through tell(): the release has no answer of its own, only the
  // one numbered in holdQueueLock(). Counting another here would leave the next command waiting
  // for an answer that does not come.
  child.tell(kRelease);
  const std::uint64_t released = *queueLockReleased;
  // Cleared before the wait, so a throw there leaves no number behind that was already claimed.
  queueLockReleased.reset();
  nothing(answerTo(released));
}

nkClientResult nkRemoteEnd::attach(std::chrono::milliseconds timeout) { return startAttach(timeout).get(); }

nkRemoteEnd::Pending<nkClientResult> nkRemoteEnd::startAttach(std::chrono::milliseconds timeout) {
  return start<nkClientResult>(std::string(kAttach) + " " + millisecondsWord(timeout), clientResult);
}

nkClientResult nkRemoteEnd::hasScene() { return startHasScene().get(); }

nkClientResult nkRemoteEnd::isRunning() { return startIsRunning().get(); }

nkClientResult nkRemoteEnd::frame() { return startFrame().get(); }

nkClientResult nkRemoteEnd::python(const std::string& script) { return startPython(script).get(); }

nkRemoteEnd::Pending<nkClientResult> nkRemoteEnd::startHasScene() { return start<nkClientResult>(kHasScene, clientResult); }

nkRemoteEnd::Pending<nkClientResult> nkRemoteEnd::startIsRunning() {
  return start<nkClientResult>(kIsRunning, clientResult);
}

nkRemoteEnd::Pending<nkClientResult> nkRemoteEnd::startPython(const std::string& script) {
  return start<nkClientResult>(std::string(kPython) + " " + word(script), clientResult);
}

nkRemoteEnd::Pending<nkClientResult> nkRemoteEnd::startFrame() { return start<nkClientResult>(kFrame, clientResult); }

nkRemoteEnd::Pending<nkClientResult> nkRemoteEnd::startFrameThenStop() {
  return start<nkClientResult>(kFrameThenStop, clientResult);
}

void nkRemoteEnd::foreignEnd(std::size_t messageSize) {
  nothing(answerTo(tell(std::string(kForeignEnd) + " " + std::to_string(messageSize))));
}

void nkRemoteEnd::foreignSend(const std::string& key) {
  nothing(answerTo(tell(std::string(kForeignSend) + " " + word(key))));
}

void nkRemoteEnd::staleQueues(std::size_t messageSize) {
  nothing(answerTo(tell(std::string(kStaleQueues) + " " + std::to_string(messageSize))));
}

int nkRemoteEnd::finish() {
  // Taken before the child is waited for, so a failure to close throws instead of being lost in
  // the status. Earlier answers not yet claimed are read on the way, and their Pending can still
  // get them.
  nothing(answerTo(tell(kQuit)));
  return child.wait().shellStatus();
}
