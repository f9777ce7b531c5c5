#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

// The lines between nkRemoteEnd in a test and the end it drives in a child process
// (nkServeDrivenEnd), known only to those two. A command is a verb and its words; its
// answer is "ok" and words, or "error KIND TEXT", KIND being the name of the peer
// error the child's client threw or "failure" for anything else. Bytes travel as one
// word, an 'x' and their hexadecimal digits, so that any bytes, and none, fit a line.
namespace nkEndLines {

inline constexpr char kOpen[] = "open";
inline constexpr char kOpenChannel[] = "open-channel";
inline constexpr char kSide[] = "side";
inline constexpr char kClose[] = "close";
inline constexpr char kFeatures[] = "features";
inline constexpr char kPending[] = "pending";
inline constexpr char kSend[] = "send";
inline constexpr char kSendFirst[] = "send-first";
inline constexpr char kSendRest[] = "send-rest";
inline constexpr char kAnnounce[] = "announce";
inline constexpr char kGarbage[] = "garbage";
inline constexpr char kRefusedKey[] = "refused-key";
inline constexpr char kReceive[] = "receive";
inline constexpr char kReceiveSayingSo[] = "receive-saying-so";
inline constexpr char kReceiveCounting[] = "receive-counting";
inline constexpr char kFramePaced[] = "frame-paced";
inline constexpr char kHoldMutex[] = "hold-mutex";
inline constexpr char kHoldSlot[] = "hold-slot";
inline constexpr char kHoldQueueLock[] = "hold-queue-lock";
inline constexpr char kRelease[] = "release";
inline constexpr char kAttach[] = "attach";
inline constexpr char kHasScene[] = "has-scene";
inline constexpr char kIsRunning[] = "is-running";
inline constexpr char kFrame[] = "frame";
inline constexpr char kFrameThenStop[] = "frame-then-stop";
inline constexpr char kPython[] = "python";
inline constexpr char kForeignEnd[] = "foreign-end";
inline constexpr char kForeignSend[] = "foreign-send";
inline constexpr char kStaleQueues[] = "stale-queues";
inline constexpr char kQuit[] = "quit";

inline constexpr char kOk[] = "ok";
inline constexpr char kError[] = "error";
inline constexpr char kFailure[] = "failure";

inline std::string word(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "x";
  text.reserve(1 + 2 * bytes.size());
  for (const char c : bytes) {
    text += kDigits[static_cast<unsigned char>(c) >> 4];
    text += kDigits[static_cast<unsigned char>(c) & 0xf];
  }
  return text;
}

inline std::string bytes(const std::string& text) {
  const auto digit = [&text](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::runtime_error("not a word of bytes: " + text.substr(0, 40));
  };
  if (text.empty() || text[0] != 'x' || text.size() % 2 != 1)
    throw std::runtime_error("not a word of bytes: " + text.substr(0, 40));
  std::string result((text.size() - 1) / 2, '\0');
  for (std::size_t i = 0; i < result.size(); ++i)
    result[i] = static_cast<char>(digit(text[1 + 2 * i]) << 4 | digit(text[2 + 2 * i]));
  return result;
}

// The next word of a line, or a failure naming what was missing.
template <class T>
T next(std::istringstream& words, const char* what) {
  T value{};
  if (!(words >> value)) throw std::runtime_error(std::string("the line lacks ") + what);
  return value;
}

}  // namespace nkEndLines
