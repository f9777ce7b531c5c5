#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nkpipe/nkPeerError.h>

#include "nkChildProcess.h"
#include "nkLivenessFile.h"
#include "nkMessagePipe.h"

enum class nkEndSide { Primary, Secondary };

// A message the driven end took: a queue message at a time through its raw view
// counts `chunks`, through the end it is 0.
struct nkEndMessage {
  std::string key;
  std::string value;
  std::uint64_t chunks = 0;
};
bool operator==(const nkEndMessage& left, const nkEndMessage& right);
// The key, the value's size and its first bytes: a frame's value is too long to show.
std::ostream& operator<<(std::ostream& out, const nkEndMessage& message);

// What a request of the driven end's peer client came to: its answer ("true" and
// "false" for the queries, "WIDTHxHEIGHT HASH" for a frame, empty for the others) or
// what it threw, with the peer error's kind when it was one.
struct nkClientResult {
  bool ok = false;
  std::string value;
  std::optional<nkpipe::nkPeerError::Kind> kind;
  std::string what;

  static nkClientResult answered(std::string value) { return {true, std::move(value), std::nullopt, ""}; }
};
bool operator==(const nkClientResult& left, const nkClientResult& right);
std::ostream& operator<<(std::ostream& out, const nkClientResult& result);

// An end of the pipe in a child process that a test drives step by step, so that it
// can interleave ends of several processes: the raw end (its open, sends, receives and
// what goes round it through raw views of its queues), a peer client, a foreign end of
// another build, and locks held outside any end as a stopped or stray process holds
// them. The child is a fork of the test, or a fresh program (Exec) that shares nothing
// with the test but the pipe's names, for a host in the test process. Each call waits
// for the child's answer; its start... form answers later (Pending), so that the test
// can pump a host of its own meanwhile or set several going. A failure in the child
// throws here, except a client's, which is its result. Owns the child: it ends when
// the end is destroyed (or the test kills it).
class nkRemoteEnd {
 public:
  struct Exec {};

  explicit nkRemoteEnd(const std::string& pipeName, nkPipeRole role = nkPipeRole::Any);
  nkRemoteEnd(Exec, const std::string& pipeName);
  nkRemoteEnd(const nkRemoteEnd&) = delete;
  nkRemoteEnd& operator=(const nkRemoteEnd&) = delete;

  // An answer the child gives later; get() waits for it, taking the answers of
  // commands told before it first.
  template <class T>
  class Pending {
   public:
    bool ready() { return end->answered(sequence); }
    T get() { return parse(end->answerTo(sequence)); }

   private:
    friend class nkRemoteEnd;
    Pending(nkRemoteEnd* end, std::uint64_t sequence, std::function<T(const std::string&)> parse)
        : end(end), sequence(sequence), parse(std::move(parse)) {}
    nkRemoteEnd* end;
    std::uint64_t sequence;
    std::function<T(const std::string&)> parse;
  };

  // The raw end. open: the side it took; none when its open failed.
  std::optional<nkEndSide> open();
  // As our peer does: on the plain pipe it asks for a private channel, joins it (as
  // its secondary side) and leaves the plain pipe; the channel's name. Every later
  // command is the channel's. Needs the host to poll meanwhile.
  Pending<std::string> startOpenChannel(std::chrono::milliseconds timeout);
  nkEndSide side();
  // The end goes; the next open is a fresh end's.
  void close();
  std::uint64_t features();
  std::uint64_t pending();
  // A whole message through the end, waiting without limit for room; throws when
  // the end gives up on it.
  void send(const std::string& key, const std::string& value);
  Pending<void> startSend(const std::string& key, const std::string& value);
  // A message through the end, or none when the timeout (0: none) ended the wait.
  std::optional<nkEndMessage> receive(std::chrono::milliseconds timeout);
  Pending<std::optional<nkEndMessage>> startReceive(std::chrono::milliseconds timeout);
  // Returns once the child says it goes into a receive without limit; what it
  // received comes later.
  Pending<std::optional<nkEndMessage>> receiveInTheBackground();

  // Round the end, through raw views of its queues. Only the first chunk of a message
  // of two or more chunks; the rest once the host has taken that first one.
  void sendFirstChunk(const std::string& key, const std::string& value);
  Pending<void> startSendRest();
  // A first chunk announcing `size` bytes of `key` and carrying none of them.
  void announce(const std::string& key, std::uint64_t size);
  Pending<void> startAnnounce(const std::string& key, std::uint64_t size);
  // `count` queue messages of random bytes.
  Pending<void> startGarbage(std::uint64_t count, std::uint64_t seed);
  // A one-chunk message whose key no chunk can hold.
  void sendRefusedKey();
  // `count` whole messages, each with the chunks it came in.
  std::vector<nkEndMessage> receiveCounting(std::size_t count);
  Pending<std::vector<nkEndMessage>> startReceiveCounting(std::size_t count);
  // "renderImage" sent by the end, its replies read a queue message at a time,
  // pausing after every `every`: "WIDTHxHEIGHT HASH".
  Pending<std::string> startFramePaced(std::uint64_t every, std::chrono::milliseconds pause);

  // Outside any end. The control block's mutex, held until the child is killed.
  void holdMutex();
  // A liveness slot, held until the child ends.
  void holdSlot(nkLivenessSlot slot);
  // A queue's own lock, as an end stopped inside a queue operation holds it, until
  // releaseQueueLock().
  void holdQueueLock(bool firstQueue);
  void releaseQueueLock();

  // A peer client of the pipe.
  nkClientResult attach(std::chrono::milliseconds timeout);
  // For a host that must poll while the client joins a private channel.
  Pending<nkClientResult> startAttach(std::chrono::milliseconds timeout);
  nkClientResult hasScene();
  nkClientResult isRunning();
  nkClientResult frame();
  nkClientResult python(const std::string& script);
  Pending<nkClientResult> startHasScene();
  Pending<nkClientResult> startIsRunning();
  Pending<nkClientResult> startFrame();
  Pending<nkClientResult> startPython(const std::string& script);
  // A frame request that stops the child (SIGSTOP) once the size has come, before any
  // pixel is read; when it goes on, the request fails.
  Pending<nkClientResult> startFrameThenStop();

  // An end of a build whose queues take messages of `messageSize` bytes: its control
  // block and queues made first, itself counted as the primary side.
  void foreignEnd(std::size_t messageSize);
  // A one-chunk message of `key` as one message of the foreign queue's size.
  void foreignSend(const std::string& key);
  // The pipe's two queues of `messageSize` bytes, without an end.
  void staleQueues(std::size_t messageSize);

  // Closes everything, ends the child and reaps it: its shell status.
  int finish();
  pid_t pid() const { return child.pid(); }
  bool running() const { return child.running(); }
  nkChildEnd kill(int signal = SIGKILL) { return child.kill(signal); }

 private:
  // Tells the command; its answer is the next one not yet claimed.
  std::uint64_t tell(const std::string& line);
  bool answered(std::uint64_t sequence);
  std::string answerTo(std::uint64_t sequence);
  template <class T>
  Pending<T> start(const std::string& line, std::function<T(const std::string&)> parse) {
    return Pending<T>(this, tell(line), std::move(parse));
  }

  nkChildProcess child;
  std::uint64_t told = 0;
  std::uint64_t read = 0;
  std::map<std::uint64_t, std::string> unclaimed;
  // The answer the child gives once told to release the queue lock it holds.
  std::optional<std::uint64_t> queueLockReleased;
};
