/*
 * Plants a control block whose ends table has a version or size other than this build's, then
 * checks that attaching, inspecting and removing the pipe all throw. Each parameter row gets its
 * own block in SetUp, before the test body runs. The body ends by looking at the block itself,
 * which must have outlived the clean-up with its count unchanged.
 */
#include "nkPipeEndsTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <system_error>

#include <boost/interprocess/managed_shared_memory.hpp>

#include "nkMessagePipe.h"
#include "nkModuleFixtures.h"
#include "nkPipeError.h"
#include "nkPipeObjects.h"
#include "nkPipeSweeper.h"
#include "nkPlantedControlBlock.h"
#include "nkTestName.h"

namespace bip = boost::interprocess;

namespace {

// A table as an end of another build of ours could have left it: `bytes` bytes that
// begin with `version`.
struct PlantedTable {
  const char* what;
  std::uint32_t version;
  std::size_t bytes;
};

class nkPipeEndsTableOfAnotherBuild : public ::testing::TestWithParam<PlantedTable> {
 protected:
  void SetUp() override { nkPlantControlBlock(name, GetParam().version, GetParam().bytes); }

  // The refusal names the table and the version found.
  void expectRefusal(const std::system_error& error) const {
    EXPECT_EQ(error.code(), nkPipeErrc::otherVersion) << error.what();
    const std::string text = error.what();
    EXPECT_NE(text.find(nkPipeEndsTable::kName), std::string::npos) << text;
    EXPECT_NE(text.find("version " + std::to_string(GetParam().version)), std::string::npos) << text;
  }

  const nkScopedTestName pipe{"nkt"};
  // Bound to pipe, so pipe has to stay declared before it: members are initialised in declaration
  // order.
  const std::string& name = pipe;
};

TEST_P(nkPipeEndsTableOfAnotherBuild, IsRefusedByEveryRoleAndEveryLookWithItsVersionNamed) {
  for (const nkPipeRole role : {nkPipeRole::Host, nkPipeRole::Peer, nkPipeRole::Any}) {
    SCOPED_TRACE(static_cast<int>(role));
    nkMessagePipe end(name, role);
    try {
      end.attach();
      // ADD_FAILURE does not throw, so the remaining roles are still tried.
      ADD_FAILURE() << "the end attached beside a table it cannot read";
    } catch (const std::system_error& error) {
      expectRefusal(error);
    }
    EXPECT_FALSE(end.isOpen());
  }
  try {
    nkInspectPipe(name);
    ADD_FAILURE() << "the look read a table it cannot read";
  } catch (const std::system_error& error) {
    expectRefusal(error);
  }
  // Whose ends the table counts is unknown: the clean-up leaves the pipe.
  EXPECT_THROW(nkRemoveDeadPipe(name), std::system_error);
  EXPECT_TRUE(nkCheckPipeObject(name, nkPipeObjectKind::ControlBlock));
  bip::managed_shared_memory block(bip::open_only, name.c_str());
  // Had each of the three refused ends added itself and stayed counted, this would read 4.
  EXPECT_EQ(*block.find<std::uint32_t>("ref").first, 1u) << "a refused end counted itself in";
}

// LaterVersionOfThisSize differs in version alone and ThisVersionOfAnotherSize in size alone, so
// neither check can stand in for the other. ShorterThanAVersion has 2 bytes where a version takes
// 4, and its refusal must still say version 0.
INSTANTIATE_TEST_SUITE_P(
    Tables, nkPipeEndsTableOfAnotherBuild,
    ::testing::Values(PlantedTable{"EarlierLayout", 1, 8 + 8 + 8 + 8 + 8 + 8 * kMaxOurEnds},
                      PlantedTable{"LayoutWithoutBells", 2, 40 + 8 * kMaxOurEnds},
                      PlantedTable{"LaterVersionOfThisSize", nkPipeEndsTable::kVersion + 1, sizeof(nkPipeEndsTable)},
                      PlantedTable{"ThisVersionOfAnotherSize", nkPipeEndsTable::kVersion, sizeof(nkPipeEndsTable) + 8},
                      PlantedTable{"ShorterThanAVersion", 0, 2}),
    [](const ::testing::TestParamInfo<PlantedTable>& info) { return std::string(info.param.what); });

}  // namespace
