// Arbitrary queue messages, through the pipe's real queues, into the update of a host
// that has loaded the module: random or mutated chunks, truncated messages, wrong
// flags, valid-looking first chunks with command keys and huge announced sizes. The
// fuzzer is the host (the module dlopen'd, found through the registry) and also the
// peer: a live end of the pipe, so that every wait of the host is a wait for a live
// peer, and a raw view of the host's receive queue through which the input goes in.
//
// Beside the sanitizers' checks: every reply must be one the host's state calls for,
// no update may leave a reply half sent, and a closing query after the input must be
// the last thing answered.

#include <dlfcn.h>
#include <unistd.h>

#include <boost/interprocess/ipc/message_queue.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nkFuzzCheck.h"
#include "nkHostStandIn.h"
#include "nkInterfaces.h"
#include "nkMessagePipe.h"
#include "nkPipeObjects.h"
#include "nkMessagePipeInterface.h"
#include "nkPipeExtensions.h"
#include "nkPipeProtocol.h"
#include "nkModuleUpdateInput.h"

namespace bip = boost::interprocess;

namespace {

// An announced total up to kSmallTotalLimit is left as it is, and the host sizes its
// value to it. Larger totals that a string could hold are folded: most below that
// limit, some below kFoldedTotalLimit, so that a run stays within memory and speed
// (the host sizes up to 64 MiB at once and zeroes it, and the sanitizer ends the
// process on a failed allocation instead of throwing). Totals beyond what a string can
// hold stay as they are and exercise the refusal without allocating.
constexpr std::uint64_t kSmallTotalLimit = std::uint64_t{64} << 10;
constexpr std::uint64_t kFoldedTotalLimit = std::uint64_t{4} << 20;
// A reply is complete in the queue once update returns; this only keeps a broken
// host from hanging the run.
constexpr std::uint32_t kReplyPatienceMs = 2000;

// Folds the announced total of a first chunk whose total field lies in the message.
void foldAnnouncedTotal(std::uint8_t* message, std::size_t length) {
  if (length < kChunkHeaderSize + kKeyLengthFieldSize) return;
  if (!(nkFuzzLoad(message, 4) & ChunkFirst)) return;
  const std::uint64_t keyLength = nkFuzzLoad(message + kFlagsFieldSize, 8);
  if (keyLength > kMaxKeyLength) return;
  const std::size_t totalAt = kFlagsFieldSize + kKeyLengthFieldSize + keyLength;
  if (totalAt + kTotalSizeFieldSize > length) return;
  const std::uint64_t total = nkFuzzLoad(message + totalAt, 8);
  if (total <= kSmallTotalLimit || total > std::string().max_size()) return;
  // One in sixteen of the folded totals may reach the larger limit.
  const std::uint64_t limit = (total >> 20) % 16 == 0 ? kFoldedTotalLimit : kSmallTotalLimit;
  nkFuzzStore(message + totalAt, total % limit, 8);
}

struct Counts {
  std::uint64_t inputs = 0;
  std::uint64_t messages = 0;
  std::uint64_t updates = 0;
  std::uint64_t replies = 0;
  std::uint64_t scripts = 0;
  ~Counts() {
    std::fprintf(stderr,
                 "nkModuleUpdate-fuzz: %llu inputs, %llu queue messages into update, %llu updates, %llu replies, "
                 "%llu scripts run\n",
                 static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(messages),
                 static_cast<unsigned long long>(updates), static_cast<unsigned long long>(replies),
                 static_cast<unsigned long long>(scripts));
  }
};

Counts counts;

struct Reply {
  std::string key;
  std::string value;
};

// The host with the module loaded, its pipe open, and the fuzzer's own end of it.
class nkFuzzHost {
 public:
  nkFuzzHost() : name("nkModuleUpdateFuzz-" + std::to_string(::getpid())) {
    module = ::dlopen(NK_FUZZ_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!module) fail(::dlerror());
    host = nkInterfaces::find<nkMessagePipeInterface>();
    if (!host) fail("the module registered no message-pipe interface object");
    if (!host->open(name, true)) fail("the host cannot open its pipe");
    peer = std::make_unique<nkMessagePipe>(name);
    if (!peer->open() || !peer->isSecondarySide()) fail("the peer cannot open its end");
    hostReceiveQueue = std::make_unique<bip::message_queue>(bip::open_only, nkPipeObjectsOf(name).firstQueue.c_str());
    nkHostStandIn::installScriptRunner([](const char*) {
      ++counts.scripts;
      return true;
    });
  }

  // The module stays loaded to the end of the process, since libFuzzer keeps its
  // counters; its end closes then and removes the pipe as the last end.
  ~nkFuzzHost() { peer.reset(); }
  nkFuzzHost(const nkFuzzHost&) = delete;
  nkFuzzHost& operator=(const nkFuzzHost&) = delete;

  void push(const std::uint8_t* message, std::size_t length) {
    NK_FUZZ_CHECK(hostReceiveQueue->try_send(message, length, 0));
    ++counts.messages;
  }

  std::uint64_t waiting() const { return hostReceiveQueue->get_num_msg(); }

  // One update, and the replies it sent, each received whole.
  std::vector<Reply> update() {
    host->update();
    ++counts.updates;
    std::vector<Reply> replies;
    while (peer->pendingMessages() != 0) {
      Reply reply;
      nkPipeMessage record = nkPipeMessage::intoStrings(reply.key, reply.value);
      NK_FUZZ_CHECK(peer->receive(record, kReplyPatienceMs));
      replies.push_back(std::move(reply));
      ++counts.replies;
    }
    return replies;
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "nkModuleUpdate-fuzz: %s\n", what);
    std::abort();
  }

  std::string name;
  void* module = nullptr;
  nkMessagePipeInterface* host = nullptr;
  std::unique_ptr<nkMessagePipe> peer;
  std::unique_ptr<bip::message_queue> hostReceiveQueue;
};

struct HostState {
  bool sceneLoaded = false;
  bool controllerRunning = false;
  bool renderWidget = true;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// What one update may answer: nothing, or the whole answer to one command.
void checkReplies(const std::vector<Reply>& replies, const HostState& state, std::uint64_t phaseBefore) {
  if (replies.empty()) return;
  const std::string& key = replies[0].key;
  // Our peers' extensions answer under keys of their own, one message each; their
  // own tests check what those say.
  if (nkIsExtensionKey(key)) {
    NK_FUZZ_CHECK(replies.size() == 1);
    return;
  }
  if (key == kHasSceneKey) {
    NK_FUZZ_CHECK(replies.size() == 1);
    NK_FUZZ_CHECK(replies[0].value == nkYesNoValue(state.sceneLoaded));
  } else if (key == kIsRunningKey) {
    NK_FUZZ_CHECK(replies.size() == 1);
    NK_FUZZ_CHECK(replies[0].value == nkYesNoValue(state.controllerRunning));
  } else {
    NK_FUZZ_CHECK(key == kImageInfoKey);
    NK_FUZZ_CHECK(state.renderWidget);
    NK_FUZZ_CHECK(replies.size() == 2);
    NK_FUZZ_CHECK(replies[0].value == nkFrameSizeText({state.width, state.height}));
    NK_FUZZ_CHECK(replies[1].key == kImageKey);
    std::string expected(*nkFrameBytes(state.width, state.height), '\0');
    nkHostStandIn::fillFrame(reinterpret_cast<std::uint8_t*>(expected.data()), state.width, state.height, phaseBefore);
    NK_FUZZ_CHECK(replies[1].value == expected);
  }
}

std::array<std::uint8_t, kQueueMessageSize> closingQuery() {
  nkPipeMessage record(kHasSceneKey, "");
  std::array<std::uint8_t, kQueueMessageSize> chunk{};
  NK_FUZZ_CHECK(record.writeChunk(chunk.data()));
  return chunk;
}

}  // namespace

// Loaded before the fuzzing starts, so that libFuzzer takes in the module's counters
// with the fuzzer's own.
std::unique_ptr<nkFuzzHost> fuzzHost;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzHost = std::make_unique<nkFuzzHost>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t inputSize) {
  static const auto closing = closingQuery();
  if (inputSize < kUpdateFuzzHeaderSize) return 0;
  ++counts.inputs;

  HostState state;
  state.sceneLoaded = input[0] & kUpdateFuzzSceneLoaded;
  state.controllerRunning = input[0] & kUpdateFuzzControllerRunning;
  state.renderWidget = !(input[0] & kUpdateFuzzNoRenderWidget);
  state.width = input[1] % kUpdateFuzzFrameSideLimit;
  state.height = input[2] % kUpdateFuzzFrameSideLimit;
  nkHostStandIn::setSceneLoaded(state.sceneLoaded);
  nkHostStandIn::setControllerRunning(state.controllerRunning);
  nkHostStandIn::setRenderWidget(state.renderWidget);
  nkHostStandIn::setFrameSize(state.width, state.height);

  std::array<std::uint8_t, kQueueMessageSize> message{};
  std::size_t at = kUpdateFuzzHeaderSize;
  for (std::size_t count = 0; count < kUpdateFuzzMaxMessages && at + kUpdateFuzzLengthFieldSize <= inputSize;
       ++count) {
    std::size_t length = nkFuzzLoad(input + at, kUpdateFuzzLengthFieldSize) % (kQueueMessageSize + 1);
    at += kUpdateFuzzLengthFieldSize;
    if (length > inputSize - at) length = inputSize - at;
    std::memcpy(message.data(), input + at, length);
    at += length;
    foldAnnouncedTotal(message.data(), length);
    fuzzHost->push(message.data(), length);
  }
  fuzzHost->push(closing.data(), closing.size());

  std::vector<Reply> last;
  while (fuzzHost->waiting() != 0) {
    const std::uint64_t phaseBefore = nkHostStandIn::framePhase();
    last = fuzzHost->update();
    checkReplies(last, state, phaseBefore);
  }
  NK_FUZZ_CHECK(last.size() == 1 && last[0].key == kHasSceneKey);
  return 0;
}
