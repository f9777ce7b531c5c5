// What nkpipe and nkhost share on the command line: --version, --help and how
// wrong use ends, each run as a program.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nkpipe/nkVersion.h>

#include "nkPeerTestSupport.h"

namespace {

// One program under test. Its name is also part of the text the tests expect, so it must match
// what the program prints about itself.
struct Program {
  const char* name;
  std::function<nkToolRun(const std::vector<std::string>&)> run;
};

// Both runners take just the argument list, so one loop can put the same checks to either program.
// An entry added here has to pass the version and help tests too.
const Program kPrograms[] = {
    {"nkpipe", [](const std::vector<std::string>& arguments) { return nkRunTool(arguments); }},
    {"nkhost", nkRunHostProgram},
};

TEST(CommandLine, VersionIsTheProjectsOnStandardOutput) {
  for (const Program& program : kPrograms) {
    const nkToolRun run = program.run({"--version"});
    EXPECT_EQ(run.exitCode, 0) << program.name << ": " << run.err;
    // Equality on the whole output leaves no room for a banner or a second line.
    EXPECT_EQ(run.out, std::string(program.name) + " " + NKPIPE_VERSION + "\n");
    EXPECT_TRUE(run.err.empty()) << run.err;
  }
}

TEST(CommandLine, HelpGoesToStandardOutputAndExitsZero) {
  for (const Program& program : kPrograms) {
    for (const char* flag : {"--help", "-h"}) {
      const nkToolRun run = program.run({flag});
      EXPECT_EQ(run.exitCode, 0) << program.name << " " << flag << ": " << run.err;
      // rfind with position 0 can match only at the start, so this is a prefix test. The space
      // after the name keeps a longer program name from passing.
      EXPECT_EQ(run.out.rfind(std::string("usage: ") + program.name + " ", 0), 0u) << run.out;
      EXPECT_NE(run.out.find("--version"), std::string::npos) << run.out;
      EXPECT_TRUE(run.err.empty()) << run.err;
    }
  }
}

TEST(CommandLine, HostRefusesWrongUseWithExitTwoAndItsUsage) {
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--bogus"},
           {"stray"},
           {"--name"},
           {"--exact", "--name="},
           // An empty value after = is the option's value, not the next word.
           {"--name=", "--exact"},
           {"--exact=maybe"},
       }) {
    const nkToolRun run = nkRunHostProgram(arguments);
    EXPECT_EQ(run.exitCode, 2) << arguments[0] << ": " << run.err;
    // The complaint has to come first on the error stream, with the usage somewhere after it.
    EXPECT_EQ(run.err.rfind("nkhost: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("usage: nkhost"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

}  // namespace
