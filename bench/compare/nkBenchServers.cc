/*
 * Answers requests for a given amount of data from forked server processes, over a pair of message
 * queues or over a socket pair. Both transports share one request layout, written by
 * `encodeRequest` at the start of a 4096-byte message, and both reply from a buffer filled before
 * the first request, so a trip does not include producing the data. Each constructor sets up its
 * channel before the fork, which lets the child use the inherited objects. Each destructor first
 * makes the serving loop end, by a stop request or by EOF, and then releases the child.
 */
#include "nkBenchServers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "nkBackoff.h"
#include "nkPipeMessage.h"

namespace bip = boost::interprocess;

namespace {

// A length that asks the queue server to end. It is the largest 64-bit value, so it can't be
// mistaken for a number of chunks that the source could hold.
constexpr std::uint64_t kStop = std::numeric_limits<std::uint64_t>::max();

// A request: the reply's length (chunks or bytes) and, for the queues, how to wait.
struct Request {
  std::uint64_t length;
  std::uint8_t style;
};

// The length takes bytes 0 to 7 and the style byte 8: 3 chunks with Spinning is 3 followed by a 0
// byte. The rest of the message is left as the caller set it. Native byte order will do, since
// both ends run on one machine.
void encodeRequest(std::uint8_t* message, const Request& request) {
  std::memcpy(message, &request.length, sizeof request.length);
  message[sizeof request.length] = request.style;
}

Request decodeRequest(const std::uint8_t* message) {
  Request request{};
  std::memcpy(&request.length, message, sizeof request.length);
  request.style = message[sizeof request.length];
  return request;
}

// Sends one full message, waiting for room in the given style. Backoff starts afresh for every
// chunk, so a long wait for one does not carry over to the next.
void sendChunk(bip::message_queue& queue, const std::uint8_t* chunk, nkWaitStyle style) {
  if (style == nkWaitStyle::Blocking) {
    queue.send(chunk, kQueueMessageSize, 0);
    return;
  }
  if (style == nkWaitStyle::Backoff) {
    nkBackoff backoff;
    while (!queue.try_send(chunk, kQueueMessageSize, 0)) backoff.pause();
    return;
  }
  while (!queue.try_send(chunk, kQueueMessageSize, 0)) nkRelax();
}

void receiveChunk(bip::message_queue& queue, std::uint8_t* into, nkWaitStyle style) {
  bip::message_queue::size_type length = 0;
  unsigned int priority = 0;
  if (style == nkWaitStyle::Blocking) {
    queue.receive(into, kQueueMessageSize, length, priority);
    return;
  }
  if (style == nkWaitStyle::Backoff) {
    nkBackoff backoff;
    while (!queue.try_receive(into, kQueueMessageSize, length, priority)) backoff.pause();
    return;
  }
  while (!queue.try_receive(into, kQueueMessageSize, length, priority)) nkRelax();
}

// The next request: the rows' trips come back to back, so a short spin catches most;
// past it the server blocks, so that between its rows it takes no core from the
// others (on a few pinned cores, a server that spun would slow every other row).
void awaitRequest(bip::message_queue& requests, std::uint8_t* into) {
  constexpr auto kSpin = std::chrono::microseconds(200);
  bip::message_queue::size_type length = 0;
  unsigned int priority = 0;
  const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
  while (std::chrono::steady_clock::now() < spinUntil)
    if (requests.try_receive(into, kQueueMessageSize, length, priority)) return;
  requests.receive(into, kQueueMessageSize, length, priority);
}

// Serves until the stop request, one request at a time. The reply is sent in the style the request
// names, so both sides of a trip wait alike.
void serveQueues(bip::message_queue& requests, bip::message_queue& replies, std::size_t maxChunks) {
  const std::vector<std::uint8_t> source(maxChunks * kQueueMessageSize, 0x5a);
  std::uint8_t message[kQueueMessageSize];
  for (;;) {
    awaitRequest(requests, message);
    const Request request = decodeRequest(message);
    // Must come before the bounds check, which the stop value would fail, turning a normal end
    // into an exception.
    if (request.length == kStop) return;
    if (request.length > maxChunks) throw std::runtime_error("raw queue server: request past its source");
    const auto style = static_cast<nkWaitStyle>(request.style);
    for (std::size_t i = 0; i < request.length; ++i) sendChunk(replies, &source[i * kQueueMessageSize], style);
  }
}

// A stream socket may take fewer bytes than offered, so the loop moves on by what was written and
// returns only when all are out. A call interrupted by a signal is simply repeated.
void writeAll(int fd, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw std::runtime_error(std::string("socket write failed: ") + std::strerror(errno));
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
}

// False at EOF before the first byte.
bool readAll(int fd, std::uint8_t* bytes, std::size_t count) {
  const std::size_t wanted = count;
  while (count > 0) {
    const ssize_t got = ::read(fd, bytes, count);
    if (got < 0 && errno == EINTR) continue;
    // EOF between messages is the normal end; once some bytes have arrived, it means a message cut
    // short and falls through to the throw. A count of 0 never reads and returns true.
    if (got == 0 && count == wanted) return false;
    if (got <= 0) throw std::runtime_error(std::string("socket read failed: ") + std::strerror(errno));
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

void serveSocket(int fd, std::size_t maxBytes) {
  const std::vector<std::uint8_t> source(maxBytes, 0x5a);
  std::uint8_t message[kQueueMessageSize];
  while (readAll(fd, message, sizeof message)) {
    const Request request = decodeRequest(message);
    // Here the length counts bytes, where the queue server counts chunks.
    if (request.length > maxBytes) throw std::runtime_error("socket server: request past its source");
    writeAll(fd, source.data(), request.length);
  }
}

}  // namespace

nkRawQueueServer::nkRawQueueServer(const std::string& baseName, std::size_t maxChunks) : base(baseName) {
  // Queues outlive the process that made them, and create_only throws if the name exists, so
  // leftovers under this name are removed first.
  removeQueues();
  requests = std::make_unique<bip::message_queue>(bip::create_only, (base + "_req").c_str(), kQueueDepth,
                                                  kQueueMessageSize);
  replies = std::make_unique<bip::message_queue>(bip::create_only, (base + "_rep").c_str(), kQueueDepth,
                                                 kQueueMessageSize);
  // Forked only after both queues exist: the child serves through its own copy of this object,
  // whose queue mappings it inherited.
  server = std::make_unique<nkChildProcess>([this, maxChunks](nkParentLink&) {
    serveQueues(*requests, *replies, maxChunks);
    return 0;
  });
}

nkRawQueueServer::~nkRawQueueServer() {
  try {
    std::uint8_t stop[kQueueMessageSize] = {};
    encodeRequest(stop, Request{kStop, 0});
    requests->send(stop, sizeof stop, 0);
  } catch (...) {
    // The server is waited for below whatever happened to the queue.
  }
  // The child goes before the queues do, so that it has ended by the time they are unmapped and
  // their names removed.
  server.reset();
  requests.reset();
  replies.reset();
  removeQueues();
}

// `chunks` must not exceed the constructor's maxChunks, or the server throws instead of replying.
// A reply may be longer than the queue is deep: with 300 chunks and 256 slots, the server waits
// for room while this loop drains the queue.
void nkRawQueueServer::roundTrip(std::size_t chunks, nkWaitStyle style, std::uint8_t* into) {
  std::uint8_t request[kQueueMessageSize] = {};
  encodeRequest(request, Request{chunks, static_cast<std::uint8_t>(style)});
  sendChunk(*requests, request, style);
  for (std::size_t i = 0; i < chunks; ++i) receiveChunk(*replies, into + i * kQueueMessageSize, style);
}

void nkRawQueueServer::removeQueues() noexcept {
  bip::message_queue::remove((base + "_req").c_str());
  bip::message_queue::remove((base + "_rep").c_str());
}

nkSocketServer::nkSocketServer(std::size_t maxBytes) {
  int fds[2];
  // Close-on-exec keeps both descriptors out of programs started later by exec; a copy held there
  // would keep the server from seeing EOF.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error(std::string("socketpair failed: ") + std::strerror(errno));
  socket = fds[0];
  const int serverEnd = fds[1];
  // The child closes its inherited copy of the caller's end first. While that copy stayed open,
  // its own read would never report EOF and the server would not stop.
  server = std::make_unique<nkChildProcess>([serverEnd, this, maxBytes](nkParentLink&) {
    ::close(socket);
    serveSocket(serverEnd, maxBytes);
    return 0;
  });
  ::close(serverEnd);
}

nkSocketServer::~nkSocketServer() {
  ::close(socket);
  // Waits on a server that ends at EOF, which is why the socket is closed before this.
  server.reset();
}

void nkSocketServer::roundTrip(std::size_t replyBytes, std::uint8_t* into) {
  std::uint8_t request[kQueueMessageSize] = {};
  encodeRequest(request, Request{replyBytes, 0});
  writeAll(socket, request, sizeof request);
  // EOF before the first reply byte is reported here; EOF partway through a reply throws inside
  // readAll.
  if (!readAll(socket, into, replyBytes) && replyBytes != 0) throw std::runtime_error("socket server ended");
}
