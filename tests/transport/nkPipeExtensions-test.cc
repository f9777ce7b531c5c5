/*
 * Checks that a refusal text of the no-frame kind is built with its cause and taken apart again,
 * and that refusals of other kinds give no cause.
 */
#include "nkPipeExtensions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

TEST(NoFrameRefusal, CarriesItsCauseAndIsToldFromTheOtherRefusals) {
  EXPECT_EQ(nkNoFrameRefusal("the host has no render widget"), "no frame: the host has no render widget");
  struct Case {
    std::string_view refusal;
    // nullopt means another kind of refusal, while an empty text means a no-frame refusal without
    // a cause.
    std::optional<std::string_view> cause;
  };
  const Case cases[] = {
      {"no frame: the render widget's size is 0x32", "the render widget's size is 0x32"},
      {"no frame: ", ""},
      {"no frame", ""},  // a host from before causes were sent
      {"no frames", std::nullopt},
      {"no frame:", std::nullopt},
      {"busy", std::nullopt},
      {"frame segment nk.frames-00: No space left on device", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(nkNoFrameCause(c.refusal), c.cause) << c.refusal;
}

}  // namespace
