#include <nkpipe/nkPeerClient.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/interprocess/exceptions.hpp>

#include "nkMessagePipe.h"
#include "nkPipeProtocol.h"

namespace {

using Kind = nkPeerError::Kind;
using Clock = std::chrono::steady_clock;

std::uint32_t transportMilliseconds(std::chrono::milliseconds span) {
  const auto count = span.count();
  if (count <= 0) return 1;
  return static_cast<std::uint32_t>(std::min<decltype(span.count())>(count, std::numeric_limits<std::uint32_t>::max()));
}

bool hostAlive(const nkMessagePipe* end) noexcept {
  try {
    return end && end->otherSideAlive();
  } catch (...) {
    return false;
  }
}

// The pipe's own failures arrive as the shared-object library's exception; this is
// where the peer side turns them into its error. A queue lock whose holder died
// fails that way too, and then the host is gone.
template <class Action>
auto translated(const std::string& pipeName, const nkMessagePipe* end, Action action) -> decltype(action()) {
  try {
    return action();
  } catch (const boost::interprocess::interprocess_exception& error) {
    if (end && !hostAlive(end)) throw nkPeerError(Kind::HostGone, "the host of pipe " + pipeName + " is gone");
    throw nkPeerError(Kind::BadReply, "pipe " + pipeName + ": shared memory error: " + error.what());
  }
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

}  // namespace

// The end of one wait for a reply; a limit of 0 never ends.
class nkPeerClient::Deadline {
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

nkPeerClient::nkPeerClient(const std::string& exactPipeName, std::chrono::milliseconds timeout)
    : name(exactPipeName), waitLimit(timeout) {
  bool anyEnd = false;
  try {
    anyEnd = nkPipeLockFile::inspect(name).any;
  } catch (const boost::interprocess::interprocess_exception& error) {
    throw nkPeerError(Kind::NoHost, "cannot attach to pipe " + name + ": " + error.what());
  }
  if (!anyEnd) throw nkPeerError(Kind::NoHost, "no host has pipe " + name + " open");
  translated(name, nullptr, [&] {
    auto end = std::make_unique<nkMessagePipe>(name);
    if (!end->open()) throw nkPeerError(Kind::NoHost, "cannot open pipe " + name);
    if (!end->isSecondarySide()) {
      // A primary end of ours sees the secondary side, which then is another peer.
      if (end->otherSideAlive()) throw nkPeerError(Kind::Busy, "another peer is attached to pipe " + name);
      throw nkPeerError(Kind::NoHost, "no host has pipe " + name + " open");
    }
    if (!end->otherSideAlive()) throw nkPeerError(Kind::NoHost, "the host of pipe " + name + " is gone");
    pipe = std::move(end);
  });
}

nkPeerClient::~nkPeerClient() = default;
nkPeerClient::nkPeerClient(nkPeerClient&& other) noexcept = default;
nkPeerClient& nkPeerClient::operator=(nkPeerClient&& other) noexcept = default;

nkMessagePipe& nkPeerClient::attachedPipe() const {
  if (!pipe) throw nkPeerError(Kind::NoHost, "this client holds no pipe: it was moved from");
  return *pipe;
}

void nkPeerClient::runPython(const std::string& text) {
  translated(name, pipe.get(), [&] { sendRequest(kPythonKey, text); });
}

bool nkPeerClient::hasScene() {
  return translated(name, pipe.get(), [&] { return askYesNo(kHasSceneKey); });
}

bool nkPeerClient::isRunning() {
  return translated(name, pipe.get(), [&] { return askYesNo(kIsRunningKey); });
}

nkFrame nkPeerClient::renderImage() {
  nkFrame frame;
  const nkFrameSize size = renderImageInto([&frame](std::int32_t width, std::int32_t height) {
    // The size was checked against the frame limit before the buffer is asked for.
    frame.pixels.resize(*nkFrameBytes(width, height));
    return frame.pixels.data();
  });
  frame.width = size.width;
  frame.height = size.height;
  return frame;
}

nkFrameSize nkPeerClient::renderImageInto(
    const std::function<std::uint8_t*(std::int32_t width, std::int32_t height)>& bufferFor) {
  return translated(name, pipe.get(), [&] {
    nkMessagePipe& end = attachedPipe();
    catchUp(kRenderImageKey);
    sendRequest(kRenderImageKey, "");
    std::string sizeText;
    if (!awaitMessage(kImageInfoKey, sizeText, Deadline(waitLimit))) {
      unsettled = true;
      failWaiting(kRenderImageKey);
    }
    // From here on the frame is on its way: any way out leaves it to be dropped.
    unsettled = true;
    const nkFrameSize size = parseSizeText(name, sizeText);
    const std::size_t bytes = *nkFrameBytes(size.width, size.height);
    std::uint8_t* target = bufferFor(size.width, size.height);
    if (!target && bytes != 0) throw std::invalid_argument("renderImageInto: no buffer for a frame of " + sizeText);

    std::string key;
    std::string value;
    for (;;) {
      // Chunks go straight into the caller's buffer; a message of another size is
      // refused by the cursor and skipped.
      nkPipeMessage record =
          bytes != 0 ? nkPipeMessage::intoBuffer(key, target, bytes) : nkPipeMessage::intoStrings(key, value);
      if (!end.receive(record, waitLimit.count() == 0 ? 0 : transportMilliseconds(waitLimit))) {
        if (end.lastWaitEnd() == nkWaitEnd::Dropped) continue;
        failWaiting(kImageKey);
      }
      if (key == kImageKey && (bytes != 0 || value.empty())) break;
    }
    unsettled = false;
    return size;
  });
}

bool nkPeerClient::askYesNo(std::string_view key) {
  attachedPipe();
  catchUp(key);
  sendRequest(key, "");
  std::string value;
  if (!awaitMessage(key, value, Deadline(waitLimit))) {
    ++(key == kHasSceneKey ? staleHasScene : staleIsRunning);
    unsettled = true;
    failWaiting(key);
  }
  if (value == kTrueValue) return true;
  if (value == kFalseValue) return false;
  throw nkPeerError(Kind::BadReply,
                    "the host of pipe " + name + " answered " + quoted(key) + " with " + quoted(value));
}

void nkPeerClient::sendRequest(std::string_view key, std::string_view value) {
  nkMessagePipe& end = attachedPipe();
  nkPipeMessage message(key, value);
  if (end.send(message, waitLimit.count() == 0 ? 0 : transportMilliseconds(waitLimit))) return;
  if (!end.otherSideAlive()) throw nkPeerError(Kind::HostGone, "the host of pipe " + name + " is gone");
  throw nkPeerError(Kind::Timeout, "the host of pipe " + name + " did not take " + quoted(key) + " (" +
                                       std::to_string(value.size()) + " bytes) within " +
                                       std::to_string(waitLimit.count()) + " ms: its queue stays full");
}

bool nkPeerClient::awaitMessage(std::string_view wantedKey, std::string& value, const Deadline& deadline) {
  nkMessagePipe& end = attachedPipe();
  std::string key;
  for (;;) {
    if (deadline.passed()) return false;
    nkPipeMessage record = nkPipeMessage::intoStrings(key, value);
    if (!end.receive(record, deadline.transportTimeout())) {
      // What an earlier peer left half read is dropped, and the wait goes on.
      if (end.lastWaitEnd() == nkWaitEnd::Dropped) continue;
      return false;
    }
    if (key == wantedKey) return true;
  }
}

// The host answers in the order it was asked and always answers the two queries.
// So once it has answered a marker query sent now, every reply still owed to an
// earlier request has arrived before it, and all of those are dropped. An earlier
// peer of the same pipe may have left requests and replies too; only its
// unanswered queries of the marker's key can still be mistaken for the marker.
void nkPeerClient::catchUp(std::string_view request) {
  if (!unsettled) return;
  nkMessagePipe& end = attachedPipe();
  const bool markWithIsRunning = staleIsRunning <= staleHasScene;
  const std::string_view marker = markWithIsRunning ? kIsRunningKey : kHasSceneKey;
  unsigned& markerOwed = markWithIsRunning ? staleIsRunning : staleHasScene;
  sendRequest(marker, "");
  ++markerOwed;

  const Deadline deadline(waitLimit);
  std::string key;
  std::string value;
  for (;;) {
    nkPipeMessage record = nkPipeMessage::intoStrings(key, value);
    const bool waited = !deadline.passed();
    const bool received = waited && end.receive(record, deadline.transportTimeout());
    // What an earlier peer left half read is dropped, and the wait goes on.
    if (!received && waited && end.lastWaitEnd() == nkWaitEnd::Dropped) continue;
    if (!received) {
      if (!end.otherSideAlive()) throw nkPeerError(Kind::HostGone, "the host of pipe " + name + " is gone");
      // The host has not come to the marker, let alone to the request.
      throw nkPeerError(Kind::Timeout, "the host of pipe " + name + " did not answer " + quoted(request) +
                                           " within " + std::to_string(waitLimit.count()) + " ms");
    }
    if (key == kHasSceneKey && staleHasScene > 0) --staleHasScene;
    if (key == kIsRunningKey && staleIsRunning > 0) --staleIsRunning;
    if (key == marker && markerOwed == 0) break;
  }
  staleHasScene = 0;
  staleIsRunning = 0;
  unsettled = false;
}

void nkPeerClient::failWaiting(std::string_view what) const {
  if (!attachedPipe().otherSideAlive()) throw nkPeerError(Kind::HostGone, "the host of pipe " + name + " is gone");
  std::string message = "the host of pipe " + name + " did not answer " + quoted(what) + " within " +
                        std::to_string(waitLimit.count()) + " ms";
  if (what == kRenderImageKey) message += " (a host without a render widget never answers it)";
  if (what == kImageKey) message = "the host of pipe " + name + " did not send the rest of " + quoted(kImageKey) + " within " +
                                std::to_string(waitLimit.count()) + " ms";
  throw nkPeerError(Kind::Timeout, message);
}
