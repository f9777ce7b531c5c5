#include "nkModuleHarness.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

namespace bip = boost::interprocess;

namespace {

// Commands of the socket protocol between the test and its peer child.
constexpr char kOpen = 'O';
constexpr char kSend = 'S';
constexpr char kSendFirstChunk = 'F';
constexpr char kSendRest = 'C';
constexpr char kReceive = 'R';
constexpr char kPending = 'P';
constexpr char kQuit = 'Q';
// Answers.
constexpr char kDone = 'K';
constexpr char kFailed = 'E';

// A peer never waits longer than this for the host; it only keeps a broken test
// from hanging.
constexpr auto kPeerPatience = std::chrono::seconds(60);

bool readAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

void writeString(int fd, const std::string& text) {
  const std::uint64_t size = text.size();
  if (!writeAll(fd, &size, sizeof size) || !writeAll(fd, text.data(), text.size()))
    throw std::runtime_error("peer socket closed while writing");
}

std::string readString(int fd) {
  std::uint64_t size = 0;
  if (!readAll(fd, &size, sizeof size)) throw std::runtime_error("peer socket closed while reading");
  std::string text(size, '\0');
  if (!readAll(fd, text.data(), text.size())) throw std::runtime_error("peer socket closed while reading");
  return text;
}

std::uint64_t readNumber(int fd) {
  std::uint64_t number = 0;
  if (!readAll(fd, &number, sizeof number)) throw std::runtime_error("peer socket closed while reading");
  return number;
}

void writeNumber(int fd, std::uint64_t number) {
  if (!writeAll(fd, &number, sizeof number)) throw std::runtime_error("peer socket closed while writing");
}

// The child's side: one end of the pipe and raw views of its two queues, through
// which it counts the chunks it takes and feeds a message chunk by chunk.
class nkPeerChild {
 public:
  nkPeerChild(std::string pipeName, int socket) : name(std::move(pipeName)), fd(socket) {}

  void serve() {
    for (;;) {
      char command = 0;
      if (!readAll(fd, &command, 1)) return;
      if (command == kQuit) {
        end.reset();
        answerDone();
        return;
      }
      try {
        handle(command);
      } catch (const std::exception& error) {
        fail(error.what());
      }
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  void handle(char command) {
    switch (command) {
      case kOpen: {
        end = std::make_unique<nkMessagePipe>(name);
        const bool opened = end->open();
        if (opened) {
          receiveView = std::make_unique<bip::message_queue>(bip::open_only, queueName(end->isSecondarySide() ? "_2" : "_1").c_str());
          sendView = std::make_unique<bip::message_queue>(bip::open_only, queueName(end->isSecondarySide() ? "_1" : "_2").c_str());
        }
        answerDone();
        writeNumber(fd, opened ? 1 : 0);
        break;
      }
      case kSend: {
        const std::string key = readString(fd);
        const std::string value = readString(fd);
        nkPipeMessage message(key, value);
        if (!requireEnd().send(message, 0)) throw std::runtime_error("send failed");
        answerDone();
        break;
      }
      case kSendFirstChunk: {
        const std::string key = readString(fd);
        const std::string value = readString(fd);
        requireEnd();
        halfSent = std::make_unique<nkPipeMessage>(key, value);
        chunk.fill(0);
        if (halfSent->writeChunk(chunk.data())) throw std::runtime_error("message fits one chunk");
        sendView->send(chunk.data(), chunk.size(), 0);
        answerDone();
        break;
      }
      case kSendRest: {
        if (!halfSent) throw std::runtime_error("no first chunk sent");
        const auto deadline = Clock::now() + kPeerPatience;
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
        answerDone();
        break;
      }
      case kReceive: {
        const std::uint64_t count = readNumber(fd);
        requireEnd();
        std::vector<nkReceivedMessage> messages(count);
        for (auto& message : messages) receiveCounting(message);
        answerDone();
        for (const auto& message : messages) {
          writeString(fd, message.key);
          writeString(fd, message.value);
          writeNumber(fd, message.chunks);
        }
        break;
      }
      case kPending:
        answerDone();
        writeNumber(fd, requireEnd().pendingMessages());
        break;
      default:
        throw std::runtime_error(std::string("unknown command ") + command);
    }
  }

  void receiveCounting(nkReceivedMessage& received) {
    nkPipeMessage message = nkPipeMessage::intoStrings(received.key, received.value);
    std::array<std::uint8_t, kQueueMessageSize> buffer{};
    for (;;) {
      bip::message_queue::size_type size = 0;
      unsigned int priority = 0;
      const auto deadline = boost::posix_time::microsec_clock::universal_time() +
                            boost::posix_time::seconds(std::chrono::seconds(kPeerPatience).count());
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

  std::string queueName(const char* suffix) const { return name + suffix; }

  void answerDone() {
    if (!writeAll(fd, &kDone, 1)) throw std::runtime_error("test socket closed");
  }

  void fail(const std::string& reason) {
    writeAll(fd, &kFailed, 1);
    writeString(fd, reason);
  }

  std::string name;
  int fd;
  std::unique_ptr<nkMessagePipe> end;
  std::unique_ptr<bip::message_queue> receiveView;
  std::unique_ptr<bip::message_queue> sendView;
  std::unique_ptr<nkPipeMessage> halfSent;
  std::array<std::uint8_t, kQueueMessageSize> chunk{};
};

}  // namespace

nkRemotePeer::nkRemotePeer(std::string pipeName) : name(std::move(pipeName)) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
    throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
  const pid_t parent = ::getpid();
  child = ::fork();
  if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::close(sockets[0]);
    // A test that dies must not leave its peer behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(3);
    int status = 0;
    try {
      nkPeerChild(name, sockets[1]).serve();
    } catch (...) {
      status = 2;
    }
    ::_exit(status);
  }
  ::close(sockets[1]);
  socket = sockets[0];
}

nkRemotePeer::~nkRemotePeer() {
  if (child > 0) {
    try {
      finish();
    } catch (...) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  if (socket >= 0) ::close(socket);
}

void nkRemotePeer::request(char command, const std::vector<std::string>& arguments) {
  if (!writeAll(socket, &command, 1)) throw std::runtime_error("peer socket closed");
  for (const auto& argument : arguments) writeString(socket, argument);
}

void nkRemotePeer::expectDone() {
  char answer = 0;
  if (!readAll(socket, &answer, 1)) throw std::runtime_error("peer ended unexpectedly");
  if (answer == kFailed) throw std::runtime_error("peer failed: " + readString(socket));
  if (answer != kDone) throw std::runtime_error("peer answered out of turn");
}

bool nkRemotePeer::open() {
  request(kOpen, {});
  expectDone();
  return readNumber(socket) != 0;
}

void nkRemotePeer::send(const std::string& key, const std::string& value) {
  request(kSend, {key, value});
  expectDone();
}

void nkRemotePeer::sendFirstChunk(const std::string& key, const std::string& value) {
  request(kSendFirstChunk, {key, value});
  expectDone();
}

void nkRemotePeer::sendRestOnceTaken() { request(kSendRest, {}); }

void nkRemotePeer::waitForRest() { expectDone(); }

void nkRemotePeer::expectReplies(std::size_t count) {
  request(kReceive, {});
  writeNumber(socket, count);
  repliesExpected = count;
}

std::vector<nkReceivedMessage> nkRemotePeer::replies() {
  expectDone();
  std::vector<nkReceivedMessage> messages(repliesExpected);
  for (auto& message : messages) {
    message.key = readString(socket);
    message.value = readString(socket);
    message.chunks = readNumber(socket);
  }
  repliesExpected = 0;
  return messages;
}

std::uint64_t nkRemotePeer::pending() {
  request(kPending, {});
  expectDone();
  return readNumber(socket);
}

int nkRemotePeer::finish() {
  if (child <= 0) return -1;
  request(kQuit, {});
  expectDone();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  child = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
