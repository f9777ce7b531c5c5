#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/interprocess/ipc/message_queue.hpp>

#include "nkChildProcess.h"

// The alternatives the pipe is measured against, each served by a forked process
// that answers a request with as many bytes as the request asks for, taken from a
// source buffer of its own. A request is one 4096-byte message; the reply goes
// straight into the caller's memory.

// How a side of a raw queue waits: polling try_send/try_receive back to back, or
// polling them paced by the pipe's own backoff, or the queue's blocking
// send/receive, which sleep on its condition variables. Which is fastest depends on
// the traffic and the machine, so the ceiling is the fastest of the three.
enum class nkWaitStyle : std::uint8_t { Spinning, Backoff, Blocking };

// Two raw message queues of the pipe's geometry (256 messages of 4096 bytes), one
// for requests and one for replies, and the forked process that serves them. The
// queues are created here and removed on destruction, after the server has stopped.
class nkRawQueueServer {
 public:
  nkRawQueueServer(const std::string& baseName, std::size_t maxChunks);
  ~nkRawQueueServer();
  nkRawQueueServer(const nkRawQueueServer&) = delete;
  nkRawQueueServer& operator=(const nkRawQueueServer&) = delete;

  // One request and its reply of `chunks` queue messages into `into`, which holds
  // chunks * 4096 bytes. Both sides wait in `style`.
  void roundTrip(std::size_t chunks, nkWaitStyle style, std::uint8_t* into);
  pid_t serverPid() const { return server->pid(); }

 private:
  void removeQueues() noexcept;

  std::string base;
  std::unique_ptr<boost::interprocess::message_queue> requests;
  std::unique_ptr<boost::interprocess::message_queue> replies;
  std::unique_ptr<nkChildProcess> server;
};

// A Unix-domain stream socket pair and the forked process on its other end: what a
// user would pick instead of the pipe. The server ends when its end reads EOF.
class nkSocketServer {
 public:
  explicit nkSocketServer(std::size_t maxBytes);
  ~nkSocketServer();
  nkSocketServer(const nkSocketServer&) = delete;
  nkSocketServer& operator=(const nkSocketServer&) = delete;

  // Writes a 4096-byte request and reads the `replyBytes` bytes of its reply into `into`.
  void roundTrip(std::size_t replyBytes, std::uint8_t* into);

 private:
  int socket = -1;
  std::unique_ptr<nkChildProcess> server;
};

// Busy-wait hint for polling loops.
inline void nkRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
