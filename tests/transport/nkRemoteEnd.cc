#include "nkRemoteEnd.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "nkMessagePipe.h"

namespace {

void writeLine(int fd, const std::string& line) {
  const std::string framed = line + "\n";
  if (::write(fd, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size()))
    throw std::runtime_error("remote end: write failed");
}

// Reads one line; empty with `ok` false at end of stream.
std::string readLine(int fd, bool& ok) {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) {
      ok = false;
      return line;
    }
    if (c == '\n') break;
    line += c;
  }
  ok = true;
  return line;
}

std::string receiveReport(nkMessagePipe& end, std::uint32_t timeout) {
  std::string key;
  std::string value;
  nkPipeMessage message = nkPipeMessage::intoStrings(key, value);
  if (!end.receive(message, timeout)) return "0";
  return "1 " + key + " " + std::to_string(value.size()) + " " + (value == patternValue(value.size()) ? "1" : "0");
}

[[noreturn]] void serve(int fd, const std::string& pipeName) {
  auto end = std::make_unique<nkMessagePipe>(pipeName);
  bool ok = true;
  for (;;) {
    std::istringstream command(readLine(fd, ok));
    if (!ok) ::_exit(0);
    std::string verb;
    command >> verb;
    if (verb == "open") {
      writeLine(fd, end->open() ? "1" : "0");
    } else if (verb == "role") {
      writeLine(fd, end->isSecondarySide() ? "secondary" : "primary");
    } else if (verb == "close") {
      end.reset();
      end = std::make_unique<nkMessagePipe>(pipeName);
      writeLine(fd, "closed");
    } else if (verb == "features") {
      writeLine(fd, std::to_string(end->advertisedFeatures()));
    } else if (verb == "pending") {
      writeLine(fd, std::to_string(end->pendingMessages()));
    } else if (verb == "send") {
      std::string key;
      std::size_t size = 0;
      command >> key >> size;
      const std::string value = patternValue(size);
      writeLine(fd, end->sendData(key, value.data(), value.size(), 0) ? "1" : "0");
    } else if (verb == "receive") {
      std::uint32_t timeout = 0;
      command >> timeout;
      writeLine(fd, receiveReport(*end, timeout));
    } else if (verb == "receive-then-report") {
      writeLine(fd, "waiting");
      writeLine(fd, receiveReport(*end, 0));
    } else if (verb == "hold-mutex") {
      namespace bip = boost::interprocess;
      bip::managed_shared_memory block(bip::open_only, pipeName.c_str());
      block.find<bip::interprocess_mutex>("mutex").first->lock();
      writeLine(fd, "held");
      for (;;) ::pause();
    } else {
      writeLine(fd, "unknown command " + verb);
    }
  }
}

}  // namespace

std::string patternValue(std::size_t size) {
  std::string value(size, '\0');
  for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<char>((i * 31 + 7) % 251);
  return value;
}

nkRemoteEnd::nkRemoteEnd(const std::string& pipeName) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
    throw std::runtime_error("remote end: socketpair failed");
  std::fflush(nullptr);
  child = ::fork();
  if (child < 0) throw std::runtime_error("remote end: fork failed");
  if (child == 0) {
    ::close(sockets[0]);
    try {
      serve(sockets[1], pipeName);
    } catch (...) {
      ::_exit(3);
    }
  }
  ::close(sockets[1]);
  socket = sockets[0];
}

nkRemoteEnd::~nkRemoteEnd() {
  ::close(socket);
  if (child > 0) ::waitpid(child, nullptr, 0);
}

void nkRemoteEnd::tell(const std::string& command) { writeLine(socket, command); }

std::string nkRemoteEnd::answer() {
  bool ok = true;
  std::string line = readLine(socket, ok);
  if (!ok) throw std::runtime_error("remote end: the child ended without an answer");
  return line;
}

bool nkRemoteEnd::hasAnswer() {
  pollfd ready{socket, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1;
}

std::string nkRemoteEnd::ask(const std::string& command) {
  tell(command);
  return answer();
}

void nkRemoteEnd::kill() {
  if (child <= 0) return;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  child = -1;
}
