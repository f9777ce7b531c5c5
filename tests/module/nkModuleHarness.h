#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nkMessagePipeInterfaceImpl.h"
#include "nkChildProcess.h"
#include "nkModuleFixtures.h"

// Reads the object's fields, which the host cannot see. The class's type information
// stays inside the module, so the sanitizer's dynamic type check cannot look at it.
#define NK_PROBE_ACCESS __attribute__((no_sanitize("vptr")))
struct nkMessagePipeInterfaceImplProbe {
  NK_PROBE_ACCESS static const nkMessagePipe* pipe(nkMessagePipeInterface& object) {
    return impl(object).pipe.get();
  }
  NK_PROBE_ACCESS static const std::vector<std::uint8_t>& imageBuffer(nkMessagePipeInterface& object) {
    return impl(object).imageBuffer;
  }

 private:
  NK_PROBE_ACCESS static nkMessagePipeInterfaceImpl& impl(nkMessagePipeInterface& object) {
    return static_cast<nkMessagePipeInterfaceImpl&>(object);
  }
};
#undef NK_PROBE_ACCESS

struct nkReceivedMessage {
  std::string key;
  std::string value;
  std::uint64_t chunks = 0;  // the queue messages it travelled in
};

// A peer in a forked process with its own end of the pipe, driven step by step by
// lines of the child-process helper. It is forked before the host opens its end, so it shares none of
// the host's descriptors of the pipe. Every request waits for the child's answer
// unless its name says otherwise; a failure in the child throws here.
class nkRemotePeer {
 public:
  explicit nkRemotePeer(std::string pipeName);
  ~nkRemotePeer();
  nkRemotePeer(const nkRemotePeer&) = delete;
  nkRemotePeer& operator=(const nkRemotePeer&) = delete;

  // Opens the peer's end under the exact name; the result of its open.
  bool open();
  // Returns once the whole message is queued for the host.
  void send(const std::string& key, const std::string& value);
  // Queues only the first chunk of a message of two or more chunks.
  void sendFirstChunk(const std::string& key, const std::string& value);
  // Without waiting: once the host has taken that first chunk, the child queues the
  // rest; waitForRest() waits until it has.
  void sendRestOnceTaken();
  void waitForRest();
  // Without waiting: the child receives `count` whole messages, counting chunks;
  // replies() waits for them.
  void expectReplies(std::size_t count);
  std::vector<nkReceivedMessage> replies();
  // The chunks waiting at the peer's end.
  std::uint64_t pending();
  // Closes the peer's end and ends the child; its exit status.
  int finish();

 private:
  // The rest of the child's "done" line; throws on "failed REASON".
  std::string expectDone();

  std::string name;
  nkChildProcess child;
  std::size_t repliesExpected = 0;
};
