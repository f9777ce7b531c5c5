/*
 * Runs a peer end of the pipe in a child process and steers it from the test through lines of
 * text. Each nkRemotePeer method writes a command, the child's serve loop carries it out, and the
 * answer comes back as "done", with a result where there is one, or as "failed" with the reason,
 * which is thrown again in the test. Answers carry no command name, so they must be collected in
 * the order of the commands. Some methods therefore come in pairs that leave the test free to
 * update the host while the child waits for it.
 */
#include "nkModuleHarness.h"
#include "nkPipeObjects.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

namespace bip = boost::interprocess;

namespace {

// A peer never waits longer than this for the host; it only keeps a broken test
// from hanging.
constexpr auto kPeerPatience = std::chrono::seconds(60);

// Keys and values travel between test and child as a word of hexadecimal digits
// after an 'x', so that any bytes, and none, fit in a line.
std::string asWord(const std::string& bytes) {
  // The byte 0x41 becomes "x41", and an empty string "x", which stream extraction still reads as a
  // word.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string word = "x";
  word.reserve(1 + 2 * bytes.size());
  for (const char c : bytes) {
    // The cast keeps bytes from 0x80 up from being shifted as negative numbers.
    word += kDigits[static_cast<unsigned char>(c) >> 4];
    word += kDigits[static_cast<unsigned char>(c) & 0xf];
  }
  return word;
}

// Reverses asWord and expects its lowercase digits. The marker plus two digits per byte makes each
// valid word odd in length: "x41" has 3 characters and gives 1 byte.
std::string fromWord(const std::string& word) {
  if (word.empty() || word[0] != 'x' || word.size() % 2 != 1) throw std::runtime_error("not a word of bytes: " + word);
  const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string bytes((word.size() - 1) / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(digit(word[1 + 2 * i]) << 4 | digit(word[2 + 2 * i]));
  return bytes;
}

// The child's side: one end of the pipe and raw views of its two queues, through
// which it counts the chunks it takes and feeds a message chunk by chunk.
class nkPeerChild {
 public:
  nkPeerChild(std::string pipeName, nkParentLink& parent) : name(std::move(pipeName)), link(parent) {}

  // Answers commands until "quit" or the end of the input. An exception from a command becomes its
  // answer, so the child goes on serving.
  void serve() {
    for (std::string line; link.readLine(line);) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      if (command == "quit") {
        // Close the end before answering, so that the parent sees its effects once it has read
        // "done".
        end.reset();
        link.writeLine("done");
        return;
      }
      try {
        handle(command, words);
      } catch (const std::exception& error) {
        link.writeLine(std::string("failed ") + error.what());
      }
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  void handle(const std::string& command, std::istringstream& words) {
    if (command == "open") {
      end = std::make_unique<nkMessagePipe>(name);
      const bool opened = end->open();
      if (opened) {
        // Can only be done after the open, which decides the side: the secondary side receives
        // from the second queue and sends into the first, the primary side the other way round.
        const nkPipeObjectNames objects = nkPipeObjectsOf(name);
        const bool secondary = end->isSecondarySide();
        receiveView = std::make_unique<bip::message_queue>(
            bip::open_only, (secondary ? objects.secondQueue : objects.firstQueue).c_str());
        sendView = std::make_unique<bip::message_queue>(
            bip::open_only, (secondary ? objects.firstQueue : objects.secondQueue).c_str());
      }
      link.writeLine(opened ? "done 1" : "done 0");
    } else if (command == "send") {
      std::string key;
      std::string value;
      words >> key >> value;
      nkPipeMessage message(fromWord(key), fromWord(value));
      if (!requireEnd().send(message, 0)) throw std::runtime_error("send failed");
      link.writeLine("done");
    } else if (command == "send-first") {
      std::string key;
      std::string value;
      words >> key >> value;
      requireEnd();
      halfSent = std::make_unique<nkPipeMessage>(fromWord(key), fromWord(value));
      chunk.fill(0);
      // writeChunk returns true with the last chunk, and a message that is complete already has no
      // rest to send later.
      if (halfSent->writeChunk(chunk.data())) throw std::runtime_error("message fits one chunk");
      sendView->send(chunk.data(), chunk.size(), 0);
      link.writeLine("done");
    } else if (command == "send-rest") {
      if (!halfSent) throw std::runtime_error("no first chunk sent");
      const auto deadline = Clock::now() + kPeerPatience;
      // An empty queue shows that the host has taken the first chunk and now holds an incomplete
      // message.
      while (sendView->get_num_msg() != 0) {
        if (Clock::now() > deadline) throw std::runtime_error("the host never took the first chunk");
        std::this_thread::yield();
      }
      bool complete = false;
      while (!complete) {
        complete = halfSent->writeChunk(chunk.data());
        sendView->send(chunk.data(), chunk.size(), 0);
      }
      halfSent.reset();
      link.writeLine("done");
    } else if (command == "receive") {
      std::size_t count = 0;
      words >> count;
      requireEnd();
      std::vector<nkReceivedMessage> messages(count);
      // Take every message before answering, so that a timeout gives a single "failed" line and
      // never one after "done".
      for (auto& message : messages) receiveCounting(message);
      link.writeLine("done");
      for (const auto& message : messages)
        link.writeLine(asWord(message.key) + " " + asWord(message.value) + " " + std::to_string(message.chunks));
    } else if (command == "pending") {
      link.writeLine("done " + std::to_string(requireEnd().pendingMessages()));
    } else {
      throw std::runtime_error("unknown command " + command);
    }
  }

  // Reads one message straight from the queue, past the end's own receiving, to count its chunks.
  // The patience applies to each chunk, not to the whole message.
  void receiveCounting(nkReceivedMessage& received) {
    // The chunks are assembled directly in the caller's key and value.
    nkPipeMessage message = nkPipeMessage::intoStrings(received.key, received.value);
    std::array<std::uint8_t, kQueueMessageSize> buffer{};
    for (;;) {
      bip::message_queue::size_type size = 0;
      unsigned int priority = 0;
      const auto deadline = boost::posix_time::microsec_clock::universal_time() +
                            boost::posix_time::seconds(std::chrono::seconds(kPeerPatience).count());
      // Boost.Interprocess takes the deadline as an absolute time in UTC and returns false once it
      // has passed.
      if (!receiveView->timed_receive(buffer.data(), buffer.size(), size, priority, deadline))
        throw std::runtime_error("no reply from the host");
      ++received.chunks;
      if (message.readChunk(buffer.data())) return;
    }
  }

  nkMessagePipe& requireEnd() {
    if (!end || !end->isOpen()) throw std::runtime_error("the peer's end is not open");
    return *end;
  }


  std::string name;
  nkParentLink& link;
  std::unique_ptr<nkMessagePipe> end;
  std::unique_ptr<bip::message_queue> receiveView;
  std::unique_ptr<bip::message_queue> sendView;
  // Kept between "send-first" and "send-rest", because it remembers how far the message has been
  // written.
  std::unique_ptr<nkPipeMessage> halfSent;
  std::array<std::uint8_t, kQueueMessageSize> chunk{};
};

}  // namespace

// The child's function reads name, so name has to be initialised before child.
nkRemotePeer::nkRemotePeer(std::string pipeName)
    : name(std::move(pipeName)), child([this](nkParentLink& link) {
        nkPeerChild(name, link).serve();
        return 0;
      }) {}

// A destructor must not throw, so a child that fails to quit in good order is killed instead.
nkRemotePeer::~nkRemotePeer() {
  if (!child.running()) return;
  try {
    finish();
  } catch (...) {
    child.kill(SIGKILL);
  }
}

// Returns what follows "done ", so "done 1" gives "1" and a bare "done" gives an empty string.
std::string nkRemotePeer::expectDone() {
  const std::string answer = child.answer(kPeerPatience);
  if (answer.rfind("failed ", 0) == 0) throw std::runtime_error("peer " + answer);
  if (answer != "done" && answer.rfind("done ", 0) != 0) throw std::runtime_error("peer answered out of turn: " + answer);
  return answer == "done" ? "" : answer.substr(5);
}

bool nkRemotePeer::open() {
  child.tell("open");
  return expectDone() == "1";
}

void nkRemotePeer::send(const std::string& key, const std::string& value) {
  child.tell("send " + asWord(key) + " " + asWord(value));
  expectDone();
}

void nkRemotePeer::sendFirstChunk(const std::string& key, const std::string& value) {
  child.tell("send-first " + asWord(key) + " " + asWord(value));
  expectDone();
}

// Does not wait for the answer: the child sends the rest only after the host has taken the first
// chunk, and the test must be free to update the host meanwhile. Call waitForRest before any other
// command, or that one would read this answer.
void nkRemotePeer::sendRestOnceTaken() { child.tell("send-rest"); }

void nkRemotePeer::waitForRest() { expectDone(); }

// Only starts the receiving; the test then lets the host reply and collects the messages with
// replies().
void nkRemotePeer::expectReplies(std::size_t count) {
  child.tell("receive " + std::to_string(count));
  repliesExpected = count;
}

// The first answer covers the whole batch, then one line follows for each message with its key,
// value and chunk count.
std::vector<nkReceivedMessage> nkRemotePeer::replies() {
  expectDone();
  std::vector<nkReceivedMessage> messages(repliesExpected);
  for (auto& message : messages) {
    std::istringstream words(child.answer(kPeerPatience));
    std::string key;
    std::string value;
    words >> key >> value >> message.chunks;
    message.key = fromWord(key);
    message.value = fromWord(value);
  }
  repliesExpected = 0;
  return messages;
}

std::uint64_t nkRemotePeer::pending() {
  child.tell("pending");
  return std::stoull(expectDone());
}

// The "done" confirms that the end is closed; the returned status is that of the child's exit.
int nkRemotePeer::finish() {
  child.tell("quit");
  expectDone();
  return child.wait().shellStatus();
}
