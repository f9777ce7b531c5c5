/*
 * Runs one end of a pipe on the orders of a test: serve reads a command line from the parent link,
 * handle carries it out and the answer goes back as a line. Ordinary commands use the end or an
 * attached client, while others go round the end through raw views of its two queues, or make and
 * lock shared objects directly. The views and a half-sent message belong to the current end, so
 * closeViews comes before the end is opened, replaced or dropped. A command that throws becomes an
 * error line and the loop goes on.
 */
#include "nkDrivenEnd.h"

#include <signal.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nkpipe/nkPeerClient.h>

#include "nkChannelJoin.h"
#include "nkEndLines.h"
#include "nkTestWire.h"
#include "nkLibraryLayouts.h"
#include "nkLivenessFile.h"
#include "nkPipeObjects.h"
#include "nkPipeProtocol.h"

using nkpipe::nkFrame;
using nkpipe::nkFrameSize;
using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;
using nkpipe::nkPeerErrorKindName;

namespace bip = boost::interprocess;
using namespace nkEndLines;

namespace {

using Clock = std::chrono::steady_clock;

// The child never waits longer than this for the host; it only keeps a broken test
// from hanging.
constexpr auto kPatience = std::chrono::seconds(60);

using Chunk = std::array<std::uint8_t, kQueueMessageSize>;

// A hash stands for the pixels so that the answer stays one short line. Frames from the client and
// from framePaced are reported in the same form and can be compared as text.
std::string frameReport(std::int32_t width, std::int32_t height, const std::uint8_t* pixels, std::size_t size) {
  return std::to_string(width) + "x" + std::to_string(height) + " " + nkTestWire::hashText(pixels, size);
}

bip::permissions ownerOnly() {
  bip::permissions permissions;
  permissions.set_permissions(0600);
  return permissions;
}

// Puts one queue message in, waiting for room by looking again (never inside the
// queue's own wait, as the pipe ends do).
void sendRaw(bip::message_queue& queue, const void* bytes, std::size_t size) {
  while (!queue.try_send(bytes, size, 0)) std::this_thread::yield();
}

class DrivenEnd {
 public:
  // The end is built from the members name and role, not from the parameter, which has been moved
  // from; this needs both declared before it.
  DrivenEnd(std::string pipeName, nkPipeRole endRole, nkParentLink& parent)
      : name(std::move(pipeName)), role(endRole), link(parent), end(std::make_unique<nkMessagePipe>(name, role)) {}

  int serve() {
    // Ends with 0 both after a quit and when the test closes its side of the link.
    for (std::string line; link.readLine(line);) {
      std::istringstream words(line);
      const std::string verb = next<std::string>(words, "a verb");
      try {
        // The text after "ok" is computed before anything is written, so a command that throws
        // here sends just the error line.
        link.writeLine(kOk + handle(verb, words));
      } catch (const nkPeerError& error) {
        // A client error carries its kind as the second word; for any other exception kFailure
        // stands in that place.
        link.writeLine(std::string(kError) + " " + nkPeerErrorKindName(error.kind()) + " " + error.what());
      } catch (const std::exception& error) {
        link.writeLine(std::string(kError) + " " + kFailure + " " + error.what());
      }
      // Tested after the answer went out, so the test hears of the quit before the process ends.
      if (verb == kQuit) return 0;
    }
    return 0;
  }

 private:
  // The words of the answer after "ok", each after a space.
  std::string handle(const std::string& verb, std::istringstream& words) {
    if (verb == kOpen) {
      // Opening may put this end on the other side, and the views were chosen by side, so they
      // must be opened afresh.
      closeViews();
      if (!end->open()) return " failed";
      return end->isSecondarySide() ? " secondary" : " primary";
    }
    if (verb == kOpenChannel) return " " + openChannel(std::chrono::milliseconds(next<long>(words, "a timeout")));
    if (verb == kSide) return openEnd().isSecondarySide() ? " secondary" : " primary";
    if (verb == kClose) {
      closeViews();
      // A new object with the same name and role takes the place of the old end, and the next open
      // starts from it.
      end = std::make_unique<nkMessagePipe>(name, role);
      return "";
    }
    if (verb == kFeatures) return " " + std::to_string(end->advertisedFeatures());
    if (verb == kPending) return " " + std::to_string(end->pendingMessages());
    if (verb == kSend) {
      // Key and value are read in statements of their own, because the words must be taken in
      // order and C++ does not fix the order in which call arguments are evaluated.
      const std::string key = bytes(next<std::string>(words, "a key"));
      const std::string value = bytes(next<std::string>(words, "a value"));
      if (!openEnd().sendData(key, value.data(), value.size(), 0)) throw std::runtime_error("the end gave up the send");
      return "";
    }
    if (verb == kSendFirst) {
      const std::string key = bytes(next<std::string>(words, "a key"));
      const std::string value = bytes(next<std::string>(words, "a value"));
      halfSent = std::make_unique<nkPipeMessage>(key, value);
      Chunk chunk{};
      // A message complete after one chunk would leave nothing for kSendRest, so the test has to
      // choose a longer value.
      if (halfSent->writeChunk(chunk.data())) throw std::runtime_error("the message fits one chunk");
      sendRaw(sendView(), chunk.data(), chunk.size());
      return "";
    }
    if (verb == kSendRest) return sendRest();
    if (verb == kAnnounce) {
      const std::string key = bytes(next<std::string>(words, "a key"));
      const auto size = next<std::uint64_t>(words, "a size");
      // Only the announcing chunk is sent; this command sends no value after it.
      const auto chunk = nkTestWire::announcement(key, size);
      sendRaw(sendView(), chunk.data(), chunk.size());
      return "";
    }
    if (verb == kGarbage) {
      const auto count = next<std::uint64_t>(words, "a count");
      // The same seed gives the same bytes on every run, so a failure can be repeated.
      std::mt19937_64 random(next<std::uint64_t>(words, "a seed"));
      Chunk chunk{};
      for (std::uint64_t i = 0; i < count; ++i) {
        for (auto& byte : chunk) byte = static_cast<std::uint8_t>(random());
        sendRaw(sendView(), chunk.data(), chunk.size());
      }
      return "";
    }
    if (verb == kRefusedKey) {
      constexpr std::uint64_t kKeyLength = 5000;
      static_assert(kKeyLength > kMaxKeyLength, "the key must not fit a chunk");
      // Starts from a valid chunk with a one-byte key and overwrites only the 64-bit field behind
      // the flags with 5000, so the chunk keeps its normal size and differs in that length alone.
      auto chunk = nkTestWire::wholeMessage("k");
      std::memcpy(chunk.data() + kFlagsFieldSize, &kKeyLength, sizeof kKeyLength);
      sendRaw(sendView(), chunk.data(), chunk.size());
      return "";
    }
    if (verb == kReceive) return receive(next<std::uint32_t>(words, "a timeout"));
    if (verb == kReceiveSayingSo) {
      // The check comes before the first "ok", so that line promises an open end about to receive.
      // The command answers with two lines, the second being the result.
      openEnd();
      link.writeLine(kOk);
      return receive(0);
    }
    if (verb == kReceiveCounting) {
      const auto count = next<std::size_t>(words, "a count");
      std::string answer;
      // All messages go into one answer line, three words for each: key, value and chunk count.
      for (std::size_t i = 0; i < count; ++i) answer += receiveCounting();
      return answer;
    }
    if (verb == kFramePaced) {
      const auto every = next<std::uint64_t>(words, "a chunk count");
      const auto pause = std::chrono::milliseconds(next<long>(words, "a pause"));
      return " " + framePaced(every, pause);
    }
    if (verb == kHoldMutex) {
      bip::managed_shared_memory block(bip::open_only, name.c_str());
      // The mutex is taken and kept: this command never returns, so the test has to end the
      // process with a signal.
      block.find<bip::interprocess_mutex>("mutex").first->lock();
      link.writeLine(kOk);
      // pause returns after a handled signal, hence the loop.
      for (;;) ::pause();
    }
    if (verb == kHoldSlot) {
      // Kept in a member, so that the opened file outlives this command.
      stray = nkLivenessFile::open(name);
      stray.slot(static_cast<nkLivenessSlot>(next<int>(words, "a slot"))).lock();
      return "";
    }
    if (verb == kHoldQueueLock) return holdQueueLock(next<std::string>(words, "a queue") == "first");
    if (verb == kAttach) {
      // Uses the current name, which after kOpenChannel is that of the private channel.
      client = std::make_unique<nkPeerClient>(name, std::chrono::milliseconds(next<long>(words, "a timeout")));
      return "";
    }
    if (verb == kHasScene) return std::string(" ") + nkYesNoValue(attached().hasScene());
    if (verb == kIsRunning) return std::string(" ") + nkYesNoValue(attached().isRunning());
    if (verb == kFrame) {
      const nkFrame frame = attached().renderImage();
      return " " + frameReport(frame.width, frame.height, frame.pixels.data(), frame.pixels.size());
    }
    if (verb == kFrameThenStop) {
      // The process stops itself inside the buffer callback, so it freezes in the middle of taking
      // a frame. Both throws turn a run that got past that point into an error answer.
      attached().renderImageInto([](std::int32_t, std::int32_t) -> std::uint8_t* {
        ::raise(SIGSTOP);
        throw std::runtime_error("a stopped peer went on");
      });
      throw std::runtime_error("the frame came without a buffer");
    }
    if (verb == kPython) {
      attached().runPython(bytes(next<std::string>(words, "a script")));
      return "";
    }
    if (verb == kForeignEnd) return foreignEnd(next<std::size_t>(words, "a message size"));
    if (verb == kForeignSend) {
      const std::string key = bytes(next<std::string>(words, "a key"));
      if (!foreignQueues[1]) throw std::runtime_error("no foreign end");
      // The message must fit the foreign queue's size, not ours: a larger one is padded with zeros
      // after our chunk, a smaller one cuts the chunk short.
      std::vector<std::uint8_t> message(foreignQueues[1]->get_max_msg_size(), 0);
      const auto chunk = nkTestWire::wholeMessage(key);
      std::memcpy(message.data(), chunk.data(), std::min(message.size(), chunk.size()));
      sendRaw(*foreignQueues[1], message.data(), message.size());
      return "";
    }
    if (verb == kStaleQueues) {
      const auto size = next<std::size_t>(words, "a message size");
      const nkPipeObjectNames objects = nkPipeObjectsOf(name);
      // Each temporary object is closed at once, but Boost removes a queue only when asked by
      // name, so both stay behind in shared memory. create_only throws if one is there already.
      for (const std::string* queue : {&objects.firstQueue, &objects.secondQueue})
        bip::message_queue(bip::create_only, queue->c_str(), kQueueDepth, size, ownerOnly());
      return "";
    }
    if (verb == kQuit) {
      // Everything is released before the answer is written, so once the test reads it this
      // process has let go of its client, views and end.
      client.reset();
      closeViews();
      end.reset();
      return "";
    }
    throw std::runtime_error("unknown command " + verb);
  }

  // As our peer does, on the plain pipe: asks for a private channel, joins it and
  // leaves the plain pipe. Every later command is the channel's; its name.
  std::string openChannel(std::chrono::milliseconds timeout) {
    closeViews();
    // Declared outside the block so that it outlives the plain pipe, which is destroyed at the
    // closing brace, before the result is judged.
    std::unique_ptr<nkMessagePipe> channel;
    {
      nkMessagePipe plain(name, nkPipeRole::Peer);
      nkAttachBesideChannels(plain, timeout, {});
      channel = nkJoinChannel(plain, timeout, {});
    }
    // Thrown before name and end are changed, so after a failure the later commands still concern
    // the plain pipe.
    if (!channel) throw std::runtime_error("the host of pipe " + name + " gave no private channel");
    name = channel->name();
    end = std::move(channel);
    return name;
  }

  nkMessagePipe& openEnd() {
    // Becomes an error line through serve, so a test that forgets to open gets an answer instead
    // of a crash.
    if (!end || !end->isOpen()) throw std::runtime_error("no open end");
    return *end;
  }

  nkPeerClient& attached() {
    if (!client) throw std::runtime_error("no client attached");
    return *client;
  }

  // Raw views of the end's two queues, for what goes round the end.
  bip::message_queue& sendView() {
    openViews();
    return *sending;
  }
  bip::message_queue& receiveView() {
    openViews();
    return *receiving;
  }
  void openViews() {
    // sending is set last, so when it is there both views are open; after a failure between the
    // two the next call opens both again.
    if (sending) return;
    const bool secondary = openEnd().isSecondarySide();
    const nkPipeObjectNames objects = nkPipeObjectsOf(name);
    // The primary side reads the first queue and writes the second, the secondary side the other
    // way round. Swapping them would make this end read its own messages.
    receiving = std::make_unique<bip::message_queue>(bip::open_only,
                                                     (secondary ? objects.secondQueue : objects.firstQueue).c_str());
    sending = std::make_unique<bip::message_queue>(bip::open_only,
                                                   (secondary ? objects.firstQueue : objects.secondQueue).c_str());
  }
  void closeViews() {
    sending.reset();
    receiving.reset();
    // The remaining chunks only make sense on the queue that got the first one, so the message
    // goes with the views.
    halfSent.reset();
  }

  std::string receive(std::uint32_t timeout) {
    std::string key;
    std::string value;
    // The message fills these two strings, so they are declared before it and outlive it.
    nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
    if (!openEnd().receive(message, timeout)) return " none";
    return " " + word(key) + " " + word(value);
  }

  // One whole message through the raw view, with the number of chunks it came in.
  std::string receiveCounting() {
    std::string key;
    std::string value;
    nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
    Chunk chunk{};
    for (std::uint64_t chunks = 1;; ++chunks) {
      bip::message_queue::size_type size = 0;
      unsigned int priority = 0;
      // Boost takes an absolute time in UTC here, not a duration. It is computed for each chunk,
      // so a long message may take more than the patience in all.
      const auto deadline = boost::posix_time::microsec_clock::universal_time() +
                            boost::posix_time::seconds(std::chrono::seconds(kPatience).count());
      if (!receiveView().timed_receive(chunk.data(), chunk.size(), size, priority, deadline))
        throw std::runtime_error("no reply from the host");
      // The count starts at 1 and includes the chunk just read, so a message that came in three
      // chunks ends its words with 3.
      if (message.readChunk(chunk.data())) return " " + word(key) + " " + word(value) + " " + std::to_string(chunks);
    }
  }

  // The rest of the message whose first chunk went, once the host has taken that one.
  std::string sendRest() {
    if (!halfSent) throw std::runtime_error("no first chunk sent");
    const auto deadline = Clock::now() + kPatience;
    // An empty queue shows that the host took the first chunk and now stands in the middle of a
    // message, the state this pair of commands is for.
    while (sendView().get_num_msg() != 0) {
      if (Clock::now() > deadline) throw std::runtime_error("the host never took the first chunk");
      std::this_thread::yield();
    }
    Chunk chunk{};
    for (bool complete = false; !complete;) {
      // halfSent remembers how far it got, so this goes on after the first chunk. The chunk that
      // completes the message is still sent, since the loop tests the flag afterwards.
      complete = halfSent->writeChunk(chunk.data());
      sendRaw(sendView(), chunk.data(), chunk.size());
    }
    halfSent.reset();
    return "";
  }

  // One whole message read a queue message at a time, as a slow but steady reader
  // takes it; false when the message was refused.
  bool receivePaced(std::string& key, std::string& value, std::uint64_t every, std::chrono::milliseconds pause) {
    nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
    Chunk chunk{};
    for (std::uint64_t taken = 1;; ++taken) {
      bip::message_queue::size_type received = 0;
      unsigned int priority = 0;
      receiveView().receive(chunk.data(), chunk.size(), received, priority);
      if (message.readChunk(chunk.data())) return true;
      // An unfinished message still has its cursor; a null one after false means that the message
      // was refused and no further chunk belongs to it.
      if (!message.cursor) return false;
      // every must be at least 1, as it is the divisor. With 4 the reader pauses after chunks 4,
      // 8, 12 and so on, but not after the chunk that completes the message.
      if (taken % every == 0) std::this_thread::sleep_for(pause);
    }
  }

  // "renderImage" on the raw end, its replies read chunk by chunk at that pace.
  std::string framePaced(std::uint64_t every, std::chrono::milliseconds pause) {
    if (!openEnd().sendData(kRenderImageKey, nullptr, 0, 0)) throw std::runtime_error("the request was not sent");
    std::string key;
    std::string sizeText;
    // The reply is two messages, first the size text and then the pixels, and each key is checked
    // so that a stray message is not taken for either.
    if (!receivePaced(key, sizeText, every, pause) || key != kImageInfoKey)
      throw std::runtime_error("no " + std::string(kImageInfoKey));
    std::string pixels;
    if (!receivePaced(key, pixels, every, pause) || key != kImageKey)
      throw std::runtime_error("no whole " + std::string(kImageKey));
    // Parsed only after the pixels were read, so a bad size text does not leave the second message
    // in the queue.
    const std::optional<nkFrameSize> size = nkParseFrameSizeText(sizeText);
    if (!size) throw std::runtime_error("the size text " + sizeText);
    return frameReport(size->width, size->height, reinterpret_cast<const std::uint8_t*>(pixels.data()),
                       pixels.size());
  }

  // Holds the queue's own lock, as an end stopped inside a queue operation would,
  // until the test says release.
  std::string holdQueueLock(bool first) {
    const nkPipeObjectNames objects = nkPipeObjectsOf(name);
    bip::shared_memory_object object(bip::open_only, (first ? objects.firstQueue : objects.secondQueue).c_str(),
                                     bip::read_write);
    // Mapped for writing, since taking the lock changes the mutex inside the shared object.
    bip::mapped_region region(object, bip::read_write);
    bip::interprocess_mutex& lock = nkQueueLockIn(region.get_address());
    lock.lock();
    // Sent only once the lock is held, so the test may rely on it from this line on. The usual
    // answer follows after the release, which makes two lines for this command.
    link.writeLine(kOk);
    std::string line;
    const bool told = link.readLine(line);
    // Unlocked before the line is judged, so the queue is freed even when the test closed its side
    // or said something else.
    lock.unlock();
    if (!told || line != kRelease) throw std::runtime_error("held a queue's lock, then was told " + line);
    return "";
  }

  // What an end of a build with another queue message size makes: the control block
  // and both queues, made first, with itself counted in "ref" as the primary side.
  std::string foreignEnd(std::size_t size) {
    const nkPipeObjectNames objects = nkPipeObjectsOf(name);
    // create_only makes this fail when the pipe's block already exists, so the foreign end is sure
    // to be the first one there. The block and queues are members and stay open after the command.
    foreignBlock = std::make_unique<bip::managed_shared_memory>(bip::create_only, name.c_str(), kControlBlockSize,
                                                                nullptr, ownerOnly());
    foreignBlock->construct<std::uint64_t>("id")(0);
    // Starts at 1 for this end itself, so an end that joins finds one already counted.
    foreignBlock->construct<std::uint32_t>("ref")(1);
    foreignBlock->construct<bip::interprocess_mutex>("mutex")();
    // As the primary side: it reads _1, the host joining second reads _2.
    foreignQueues[0] = std::make_unique<bip::message_queue>(bip::create_only, objects.firstQueue.c_str(), kQueueDepth,
                                                            size, ownerOnly());
    foreignQueues[1] = std::make_unique<bip::message_queue>(bip::create_only, objects.secondQueue.c_str(), kQueueDepth,
                                                            size, ownerOnly());
    return "";
  }

  std::string name;  // the plain pipe's, or the private channel's once one is joined
  const nkPipeRole role;
  nkParentLink& link;
  std::unique_ptr<nkMessagePipe> end;
  // Declared after the end, so both views are destroyed before it.
  std::unique_ptr<bip::message_queue> sending;
  std::unique_ptr<bip::message_queue> receiving;
  // Set by kSendFirst and emptied by kSendRest or closeViews; null means that no message is under
  // way.
  std::unique_ptr<nkPipeMessage> halfSent;
  std::unique_ptr<nkPeerClient> client;
  nkLivenessFile stray;
  std::unique_ptr<bip::managed_shared_memory> foreignBlock;
  // Index 0 is the queue the foreign end would read, index 1 the one kForeignSend writes to.
  std::array<std::unique_ptr<bip::message_queue>, 2> foreignQueues;
};

}  // namespace

// Blocks until the test quits or closes the link, which is held by reference and must outlive the
// call. The result can serve as the exit code of a forked child.
int nkServeDrivenEnd(const std::string& pipeName, nkPipeRole role, nkParentLink& link) {
  return DrivenEnd(pipeName, role, link).serve();
}
