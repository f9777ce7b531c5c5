// nkFaultPeer PIPE: a peer of a host's pipe that a test drives one line at a time on
// its standard input, answering each command with one line on its standard output.
// It can behave like a good peer (through the peer client), send what no good peer
// sends (raw chunks, garbage, huge announcements) or play a foreign end whose queues
// take messages of another size.
//
//   open                  -> "1 primary" | "1 secondary" | "0"     a raw end of the pipe
//   send KEY SIZE         -> "1" | "0"        a whole message of SIZE pattern bytes
//   send-first KEY SIZE   -> "sent"           only the first chunk of such a message
//   announce KEY SIZE     -> "sent"           a first chunk announcing SIZE bytes, no payload
//   garbage COUNT SEED    -> "sent COUNT"     random 4096-byte queue messages
//   receive TIMEOUT       -> "1 KEY SIZE HASH [VALUE]" | "0"   VALUE when short text
//   frame-paced N MS      -> "WIDTHxHEIGHT HASH" | "error ..."   "renderImage" on the raw end,
//                            its replies read chunk by chunk, pausing MS ms after every N
//   refused               -> "sent"           a one-chunk message whose key no chunk can hold
//   frame-then-stop       -> (none)   a peer client's frame request; the peer stops itself
//                            (SIGSTOP) once the size has come, before any pixel is read
//   hold-mutex            -> "held", then keeps the control block's mutex locked
//   hold-queue-lock first|second -> "held", then keeps the lock of that queue locked
//                            until the next line, then -> "released"
//   attach TIMEOUT        -> "ok" | "error KIND TEXT"            a peer client
//   hasScene | isRunning  -> "true" | "false" | "error KIND TEXT"
//   frame                 -> "WIDTHxHEIGHT HASH" | "error KIND TEXT"
//   python TEXT           -> "queued" | "error KIND TEXT"
//   foreign-end SIZE      -> "ready"   a live end whose queues take SIZE-byte messages
//   foreign-send KEY      -> "sent"    a one-chunk KEY message as one SIZE-byte message
//   stale-queues SIZE     -> "made"    the two queues with SIZE-byte messages, no end
//   quit                  -> "bye", then exits
#include <signal.h>
#include <unistd.h>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nkFaultWire.h"
#include "nkLibraryLayouts.h"
#include "nkMessagePipe.h"
#include <nkpipe/nkPeerClient.h>
#include "nkPipeObjects.h"
#include "nkPipeProtocol.h"

namespace bip = boost::interprocess;

namespace {

std::string errorLine(const nkPeerError& error) {
  return std::string("error ") + nkPeerErrorKindName(error.kind()) + " " + error.what();
}

// Puts one queue message in, waiting for room by looking again (never inside the
// queue's own wait, as the pipe ends do).
void sendRaw(bip::message_queue& queue, const void* bytes, std::size_t size) {
  while (!queue.try_send(bytes, size, 0)) std::this_thread::yield();
}

// Holds the queue's own lock, as an end stopped inside a queue operation would, until
// the next line comes; no operation of the queue holds it beyond one call.
std::string holdQueueLock(const std::string& queueName) {
  bip::shared_memory_object object(bip::open_only, queueName.c_str(), bip::read_write);
  bip::mapped_region region(object, bip::read_write);
  bip::interprocess_mutex& lock = nkQueueLockIn(region.get_address());
  lock.lock();
  std::cout << "held" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  lock.unlock();
  return "released";
}

class nkFaultPeer {
 public:
  explicit nkFaultPeer(std::string pipeName) : name(std::move(pipeName)) {}

  void serve() {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string verb;
      words >> verb;
      std::string reply;
      try {
        reply = handle(verb, words);
      } catch (const nkPeerError& error) {
        reply = errorLine(error);
      } catch (const std::exception& error) {
        reply = std::string("error exception ") + error.what();
      }
      std::cout << reply << std::endl;
      if (verb == "quit") return;
    }
  }

 private:
  std::string handle(const std::string& verb, std::istringstream& words) {
    if (verb == "open") return open();
    if (verb == "send") {
      std::string key;
      std::uint64_t size = 0;
      words >> key >> size;
      const std::string value = nkFaultWire::pattern(size);
      return requireEnd().sendData(key, value.data(), value.size(), 0) ? "1" : "0";
    }
    if (verb == "send-first") {
      std::string key;
      std::uint64_t size = 0;
      words >> key >> size;
      requireEnd();
      nkPipeMessage message(key, nkFaultWire::pattern(size));
      std::array<std::uint8_t, kQueueMessageSize> chunk{};
      if (message.writeChunk(chunk.data())) return "error usage the message fits one chunk";
      sendRaw(*sendView, chunk.data(), chunk.size());
      return "sent";
    }
    if (verb == "announce") {
      std::string key;
      std::uint64_t size = 0;
      words >> key >> size;
      requireEnd();
      const auto chunk = nkFaultWire::announcement(key, size);
      sendRaw(*sendView, chunk.data(), chunk.size());
      return "sent";
    }
    if (verb == "garbage") {
      std::uint64_t count = 0;
      std::uint64_t seed = 0;
      words >> count >> seed;
      requireEnd();
      std::mt19937_64 random(seed);
      std::array<std::uint8_t, kQueueMessageSize> chunk{};
      for (std::uint64_t i = 0; i < count; ++i) {
        for (auto& byte : chunk) byte = static_cast<std::uint8_t>(random());
        sendRaw(*sendView, chunk.data(), chunk.size());
      }
      return "sent " + std::to_string(count);
    }
    if (verb == "receive") {
      std::uint32_t timeout = 0;
      words >> timeout;
      return receive(timeout);
    }
    if (verb == "frame-paced") {
      std::uint64_t every = 1;
      long pauseMs = 0;
      words >> every >> pauseMs;
      return framePaced(every, std::chrono::milliseconds(pauseMs));
    }
    if (verb == "refused") {
      requireEnd();
      constexpr std::uint64_t kKeyLength = 5000;
      static_assert(kKeyLength > kMaxKeyLength, "the key must not fit a chunk");
      auto chunk = nkFaultWire::wholeMessage("k");
      std::memcpy(chunk.data() + kFlagsFieldSize, &kKeyLength, sizeof kKeyLength);
      sendRaw(*sendView, chunk.data(), chunk.size());
      return "sent";
    }
    if (verb == "hold-mutex") {
      bip::managed_shared_memory block(bip::open_only, name.c_str());
      block.find<bip::interprocess_mutex>("mutex").first->lock();
      std::cout << "held" << std::endl;
      for (;;) ::pause();
    }
    if (verb == "hold-queue-lock") {
      std::string which;
      words >> which;
      const nkPipeObjectNames objects = nkPipeObjectsOf(name);
      return holdQueueLock(which == "first" ? objects.firstQueue : objects.secondQueue);
    }
    if (verb == "attach") {
      long timeout = 0;
      words >> timeout;
      client = std::make_unique<nkPeerClient>(name, std::chrono::milliseconds(timeout));
      return "ok";
    }
    if (verb == kHasSceneKey) return nkYesNoValue(requireClient().hasScene());
    if (verb == kIsRunningKey) return nkYesNoValue(requireClient().isRunning());
    if (verb == "frame") {
      const nkFrame frame = requireClient().renderImage();
      return std::to_string(frame.width) + "x" + std::to_string(frame.height) + " " +
             nkFaultWire::hashText(frame.pixels.data(), frame.pixels.size());
    }
    if (verb == "frame-then-stop") {
      requireClient().renderImageInto([](std::int32_t, std::int32_t) -> std::uint8_t* {
        ::raise(SIGSTOP);
        throw std::runtime_error("a stopped peer went on");
      });
      return "error went on";
    }
    if (verb == kPythonKey) {
      std::string text;
      std::getline(words >> std::ws, text);
      requireClient().runPython(text);
      return "queued";
    }
    if (verb == "foreign-end") {
      std::size_t size = 0;
      words >> size;
      return foreignEnd(size);
    }
    if (verb == "foreign-send") {
      std::string key;
      words >> key;
      if (!foreignQueues[1]) return "error usage no foreign end";
      std::vector<std::uint8_t> message(foreignQueues[1]->get_max_msg_size(), 0);
      const auto chunk = nkFaultWire::wholeMessage(key);
      std::memcpy(message.data(), chunk.data(), std::min(message.size(), chunk.size()));
      sendRaw(*foreignQueues[1], message.data(), message.size());
      return "sent";
    }
    if (verb == "stale-queues") {
      std::size_t size = 0;
      words >> size;
      const nkPipeObjectNames objects = nkPipeObjectsOf(name);
      for (const std::string* queue : {&objects.firstQueue, &objects.secondQueue})
        bip::message_queue(bip::create_only, queue->c_str(), kQueueDepth, size, ownerOnly());
      return "made";
    }
    if (verb == "quit") {
      client.reset();
      end.reset();
      return "bye";
    }
    return "error usage unknown command " + verb;
  }

  std::string open() {
    end = std::make_unique<nkMessagePipe>(name);
    if (!end->open()) return "0";
    const bool secondary = end->isSecondarySide();
    const nkPipeObjectNames objects = nkPipeObjectsOf(name);
    receiveView = std::make_unique<bip::message_queue>(
        bip::open_only, (secondary ? objects.secondQueue : objects.firstQueue).c_str());
    sendView = std::make_unique<bip::message_queue>(
        bip::open_only, (secondary ? objects.firstQueue : objects.secondQueue).c_str());
    return secondary ? "1 secondary" : "1 primary";
  }

  std::string receive(std::uint32_t timeout) {
    std::string key;
    std::string value;
    nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
    if (!requireEnd().receive(message, timeout)) return "0";
    std::string reply = "1 " + key + " " + std::to_string(value.size()) + " " +
                        nkFaultWire::hashText(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    if (value.size() <= 64 && value.find_first_of(" \n\r", 0) == std::string::npos) reply += " " + value;
    return reply;
  }

  // One whole message read a queue message at a time, as a slow but steady reader
  // takes it; false when the message was refused.
  bool receivePaced(std::string& key, std::string& value, std::uint64_t every, std::chrono::milliseconds pause) {
    nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
    std::array<std::uint8_t, kQueueMessageSize> chunk{};
    for (std::uint64_t taken = 1;; ++taken) {
      bip::message_queue::size_type received = 0;
      unsigned int priority = 0;
      receiveView->receive(chunk.data(), chunk.size(), received, priority);
      if (message.readChunk(chunk.data())) return true;
      if (!message.cursor) return false;
      if (taken % every == 0) std::this_thread::sleep_for(pause);
    }
  }

  std::string framePaced(std::uint64_t every, std::chrono::milliseconds pause) {
    if (!requireEnd().sendData(kRenderImageKey, nullptr, 0, 0)) return "error send";
    std::string key;
    std::string sizeText;
    if (!receivePaced(key, sizeText, every, pause) || key != kImageInfoKey) return "error no " + std::string(kImageInfoKey);
    std::string pixels;
    if (!receivePaced(key, pixels, every, pause) || key != kImageKey) return "error no whole " + std::string(kImageKey);
    const std::optional<nkFrameSize> size = nkParseFrameSizeText(sizeText);
    if (!size) return "error size text " + sizeText;
    return std::to_string(size->width) + "x" + std::to_string(size->height) + " " + nkFaultWire::hashText(pixels);
  }

  // What an end of a build with another queue message size makes: the control block
  // and both queues, made first, with itself counted in "ref" as the primary side.
  std::string foreignEnd(std::size_t size) {
    const nkPipeObjectNames objects = nkPipeObjectsOf(name);
    foreignBlock = std::make_unique<bip::managed_shared_memory>(bip::create_only, name.c_str(), kControlBlockSize,
                                                                nullptr, ownerOnly());
    foreignBlock->construct<std::uint64_t>("id")(0);
    foreignBlock->construct<std::uint32_t>("ref")(1);
    foreignBlock->construct<bip::interprocess_mutex>("mutex")();
    // As the primary side: it reads _1, the host joining second reads _2.
    foreignQueues[0] =
        std::make_unique<bip::message_queue>(bip::create_only, objects.firstQueue.c_str(), kQueueDepth, size, ownerOnly());
    foreignQueues[1] =
        std::make_unique<bip::message_queue>(bip::create_only, objects.secondQueue.c_str(), kQueueDepth, size, ownerOnly());
    return "ready";
  }

  static bip::permissions ownerOnly() {
    bip::permissions permissions;
    permissions.set_permissions(0600);
    return permissions;
  }

  nkMessagePipe& requireEnd() {
    if (!end || !end->isOpen()) throw std::runtime_error("no open end");
    return *end;
  }

  nkPeerClient& requireClient() {
    if (!client) throw std::runtime_error("no client attached");
    return *client;
  }

  std::string name;
  std::unique_ptr<nkMessagePipe> end;
  std::unique_ptr<bip::message_queue> receiveView;
  std::unique_ptr<bip::message_queue> sendView;
  std::unique_ptr<nkPeerClient> client;
  std::unique_ptr<bip::managed_shared_memory> foreignBlock;
  std::array<std::unique_ptr<bip::message_queue>, 2> foreignQueues;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nkFaultPeer PIPE\n");
    return 2;
  }
  try {
    nkFaultPeer(argv[1]).serve();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nkFaultPeer: %s\n", error.what());
    return 1;
  }
  return 0;
}
