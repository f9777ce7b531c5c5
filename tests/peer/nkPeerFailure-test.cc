// The client's translation of the pipe's and the system's failures into its own error,
// for causes a test cannot make happen on demand (the system's file table full).
#include "nkPeerFailure.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "nkPipeError.h"

using nkpipe::nkAttachedFailure;
using nkpipe::nkAttachFailure;
using nkpipe::nkPeerError;

namespace {

using Kind = nkPeerError::Kind;

// One row feeds the same code to both translations, but hostGone reaches only the attached one. A
// lost lock with the host gone is NoHost while attaching and HostGone once attached; ENOMEM stays
// OutOfResources even with the host gone.
struct FailureCase {
  const char* label;
  std::error_code code;
  bool hostGone;
  Kind attaching;
  Kind attached;
  const char* named;  // in both texts, where the cause is the system's
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase; without it a failing row is printed as raw bytes.
void PrintTo(const FailureCase& run, std::ostream* out) { *out << run.label; }

class PeerFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PeerFailure, IsNamedByItsCause) {
  const FailureCase& run = GetParam();
  // The text here says "shared object p", so the "pipe p" looked for below has to come from the
  // translation itself.
  const std::system_error error(run.code, "shared object p");
  const nkPeerError attaching = nkAttachFailure("p", error);
  const nkPeerError attached = nkAttachedFailure("p", error, run.hostGone);
  EXPECT_EQ(attaching.kind(), run.attaching) << attaching.what();
  EXPECT_EQ(attached.kind(), run.attached) << attached.what();
  for (const nkPeerError& translated : {attaching, attached}) {
    EXPECT_NE(std::string(translated.what()).find("pipe p"), std::string::npos) << translated.what();
    // Rows without a system cause repeat "pipe p" here, which adds nothing to the check above; a
    // null pointer would be undefined behaviour in find.
    EXPECT_NE(std::string(translated.what()).find(run.named), std::string::npos) << translated.what();
  }
}

// The generic category's message is the strerror text, which the EIO row expects to find.
const std::error_code errnoCode(int value) { return std::error_code(value, std::generic_category()); }

// The label ends the test's name, as in EachCause/PeerFailure.IsNamedByItsCause/NoPipe, so labels
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EachCause, PeerFailure,
    ::testing::Values(
        FailureCase{"ProcessOutOfDescriptors", errnoCode(EMFILE), false, Kind::OutOfResources, Kind::OutOfResources,
                    "EMFILE"},
        FailureCase{"SystemOutOfDescriptors", errnoCode(ENFILE), false, Kind::OutOfResources, Kind::OutOfResources,
                    "ENFILE"},
        FailureCase{"OutOfMemory", errnoCode(ENOMEM), true, Kind::OutOfResources, Kind::OutOfResources, "ENOMEM"},
        // Another errno is told in the system's words.
        FailureCase{"OtherErrno", errnoCode(EIO), false, Kind::NoHost, Kind::BadReply, "Input/output error"},
        FailureCase{"SideTaken", make_error_code(nkPipeErrc::secondarySideTaken), false, Kind::Busy, Kind::BadReply,
                    "pipe p"},
        FailureCase{"NoPipe", make_error_code(nkPipeErrc::noPipe), false, Kind::NoHost, Kind::BadReply, "pipe p"},
        FailureCase{"OtherVersion", make_error_code(nkPipeErrc::otherVersion), false, Kind::BadReply, Kind::BadReply,
                    "pipe p"},
        FailureCase{"LockLostOfAGoneHost", make_error_code(nkPipeErrc::lockLost), true, Kind::NoHost, Kind::HostGone,
                    "pipe p"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
