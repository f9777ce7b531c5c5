/*
 * Pins down how the pipe's error codes fit the standard error facilities. One table takes the
 * codes through conversion to std::error_code, comparison with an errno condition and the question
 * whether the pipe is lost. The second test throws a code through nkFailPipe and reads it back
 * from the caught std::system_error. The two tests share no state.
 */
#include "nkPipeError.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace {

// A caller that asks in errno's terms gets the same answer as one that asks in the
// pipe's; only the codes that lose the pipe say so.
TEST(nkPipeError, EachCodeIsItsNearestErrnoConditionAndOnlyThreeLoseThePipe) {
  const struct {
    nkPipeErrc code;
    std::errc condition;
    bool lost;
  } cases[] = {
      {nkPipeErrc::peerGone, std::errc::connection_reset, false},
      {nkPipeErrc::stalled, std::errc::timed_out, false},
      {nkPipeErrc::stopped, std::errc::interrupted, false},
      {nkPipeErrc::chunkDropped, std::errc::bad_message, false},
      {nkPipeErrc::noPipe, std::errc::no_such_file_or_directory, false},
      {nkPipeErrc::hostLeft, std::errc::no_such_file_or_directory, false},
      {nkPipeErrc::secondarySideTaken, std::errc::device_or_resource_busy, false},
      {nkPipeErrc::anotherHost, std::errc::address_in_use, false},
      {nkPipeErrc::alreadyOpen, std::errc::already_connected, false},
      {nkPipeErrc::lockHeld, std::errc::timed_out, false},
      {nkPipeErrc::unfinishedObject, std::errc::timed_out, false},
      {nkPipeErrc::objectsKeepChanging, std::errc::resource_unavailable_try_again, false},
      {nkPipeErrc::noRoom, std::errc::no_space_on_device, false},
      {nkPipeErrc::lockLost, std::errc::state_not_recoverable, true},
      {nkPipeErrc::objectsReplaced, std::errc::no_such_file_or_directory, true},
      {nkPipeErrc::libraryFailure, std::errc::protocol_error, true},
      {nkPipeErrc::otherVersion, std::errc::protocol_error, false},
  };
  for (const auto& c : cases) {
    const std::error_code code = c.code;
    SCOPED_TRACE(code.message());
    EXPECT_EQ(&code.category(), &nkPipeCategory());
    // Several rows share a condition, such as noPipe, hostLeft and objectsReplaced, so a condition
    // can't be turned back into its code; of these three, objectsReplaced alone counts as lost.
    EXPECT_EQ(code, c.condition);
    EXPECT_EQ(nkPipeLost(code), c.lost);
    EXPECT_EQ(code.message().find("unknown"), std::string::npos);
  }
  // errno's own codes never lose the pipe, even where they read the same.
  EXPECT_FALSE(nkPipeLost(std::make_error_code(std::errc::state_not_recoverable)));
  // Both sides are std::error_code here, so category and value must both match; the errno code
  // stays different although anotherHost equals the address_in_use condition above.
  EXPECT_NE(std::make_error_code(std::errc::address_in_use), nkPipeErrc::anotherHost);
}

TEST(nkPipeError, AFailureCarriesItsCodeAndSaysWhatFailed) {
  try {
    nkFailPipe(nkPipeErrc::anotherHost, "another host has pipe p open");
    // Reached only if nkFailPipe returns; without it a missing throw would let the test pass.
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), nkPipeErrc::anotherHost);
    // Position 0 means the text starts with the caller's words; what may follow them is left open.
    EXPECT_EQ(std::string(error.what()).rfind("another host has pipe p open", 0), 0u) << error.what();
  }
}

}  // namespace
