#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What our ends add to the wire, and how a peer learns of it. Our host's end writes
// its feature bits where only our ends look (a named object of the control block
// whose name carries kExtensionPrefix); our peer uses an extension only when the
// host's bits include it, and a wire-only host advertises nothing (0).
//
// An extension's keys all begin with kExtensionPrefix: no wire-only end sends such a
// key, so a wire-only reader drops them like any unknown key and the plain commands
// never change meaning.
constexpr const char* kExtensionPrefix = "nk.";

constexpr std::uint64_t kFeatureSharedFrames = 1;
constexpr std::uint64_t kFeatureCheckedScripts = 2;
constexpr std::uint64_t kFeatureFailureReplies = 4;
constexpr std::uint64_t kFeatureScriptReports = 8;
constexpr std::uint64_t kFeatureChannels = 16;

// Checked scripts: kCheckedPythonKey carries a script as "python" does; the host runs
// it and answers kScriptOutcomeKey with kScriptSucceeded, or with the failure's account
// (the exception's type and message and the traceback).
constexpr std::string_view kCheckedPythonKey = "nk.python";
constexpr std::string_view kScriptOutcomeKey = "nk.scriptOutcome";
constexpr std::string_view kScriptSucceeded = "ok";

// Script reports: kReportedPythonKey carries a script as "python" does; the host runs
// it as a checked script and answers kScriptReportKey with its report
// (nkScriptReport.h): the outcome, a failure's parts, what the script wrote to its
// output streams and the value it left in `result`.
constexpr std::string_view kReportedPythonKey = "nk.pythonReport";
constexpr std::string_view kScriptReportKey = "nk.scriptReport";

// Failure replies: a plain request key behind kAnsweredRequestPrefix asks for that
// request with an answer also when it fails: the plain replies, or kRequestFailedKey
// with the host's reason.
constexpr std::string_view kAnsweredRequestPrefix = "nk.reply.";
constexpr std::string_view kRequestFailedKey = "nk.failed";

// Shared frames (nkSharedFrames.h): a peer asks with kFrameRequestKey; the host answers
// with kFrameGrantKey, naming a slot of its frame segment, or kFrameRefusedKey; the peer
// hands the slot back with kFrameReleaseKey, which has no answer.
constexpr std::string_view kFrameRequestKey = "nk.frameRequest";
constexpr std::string_view kFrameGrantKey = "nk.frame";
constexpr std::string_view kFrameRefusedKey = "nk.frameRefused";
constexpr std::string_view kFrameReleaseKey = "nk.frameRelease";
// The reasons a frame request is refused, after the refused request's peer token:
// every slot is lent, the host has no frame to lend (kFrameNoneReason, then ": " and
// why; bare from hosts before the why), or the text of a failure to make the segment.
constexpr std::string_view kFrameBusyReason = "busy";
constexpr std::string_view kFrameNoneReason = "no frame";

inline std::string nkNoFrameRefusal(std::string_view why) {
  return std::string(kFrameNoneReason).append(": ").append(why);
}

// Why the host has no frame to lend: "" for a bare kFrameNoneReason; none for a
// refusal of another kind.
inline std::optional<std::string_view> nkNoFrameCause(std::string_view refusal) {
  if (refusal == kFrameNoneReason) return std::string_view();
  if (refusal.substr(0, kFrameNoneReason.size()) != kFrameNoneReason ||
      refusal.substr(kFrameNoneReason.size(), 2) != ": ")
    return std::nullopt;
  return refusal.substr(kFrameNoneReason.size() + 2);
}
// Private channels (nkChannelNames.h): on the plain pipe a peer asks with
// kChannelOpenKey and the host answers kChannelGrantKey with the name of a pipe made
// for that peer alone (empty when it could make none: the peer stays on the plain
// pipe), or kChannelRefusedKey with its reason at its limit; the peer then joins the
// channel, sends kChannelJoinedKey there (no answer), so that the host knows it came
// however soon it leaves, and leaves the plain pipe. A peer that the answer does not
// reach in time stays on the plain pipe, where the late answer is an unknown key to
// it. A host serves at most kMaxChannels at a time.
constexpr std::string_view kChannelOpenKey = "nk.channelOpen";
constexpr std::string_view kChannelGrantKey = "nk.channel";
constexpr std::string_view kChannelRefusedKey = "nk.channelRefused";
constexpr std::string_view kChannelJoinedKey = "nk.channelJoined";
constexpr std::size_t kMaxChannels = 64;

constexpr bool nkIsExtensionKey(std::string_view key) {
  return key.substr(0, std::string_view(kExtensionPrefix).size()) == kExtensionPrefix;
}
static_assert(nkIsExtensionKey(kCheckedPythonKey) && nkIsExtensionKey(kScriptOutcomeKey) &&
                  nkIsExtensionKey(kReportedPythonKey) && nkIsExtensionKey(kScriptReportKey) &&
                  nkIsExtensionKey(kAnsweredRequestPrefix) && nkIsExtensionKey(kRequestFailedKey) &&
                  nkIsExtensionKey(kFrameRequestKey) && nkIsExtensionKey(kFrameGrantKey) &&
                  nkIsExtensionKey(kFrameRefusedKey) && nkIsExtensionKey(kFrameReleaseKey) &&
                  nkIsExtensionKey(kChannelOpenKey) && nkIsExtensionKey(kChannelGrantKey) &&
                  nkIsExtensionKey(kChannelJoinedKey) && nkIsExtensionKey(kChannelRefusedKey),
              "every extension key begins with kExtensionPrefix");

inline std::string answeredRequestKey(std::string_view plainKey) {
  return std::string(kAnsweredRequestPrefix).append(plainKey);
}

// The plain key of a failure-reply request; empty for any other key.
inline std::string_view plainKeyOfAnsweredRequest(std::string_view key) {
  if (key.substr(0, kAnsweredRequestPrefix.size()) != kAnsweredRequestPrefix) return {};
  return key.substr(kAnsweredRequestPrefix.size());
}
