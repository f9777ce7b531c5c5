// The words the programs hand their parser, and what nkpipe and nkhost share on the
// command line: --version, --help, -q and how wrong use ends, each run as a program.
#include "nkCommandLine.h"
#include "nkSuggestion.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nkpipe/nkPeerClient.h>
#include <nkpipe/nkVersion.h>

#include "nkPeerTestSupport.h"

using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;

namespace {

TEST(CommandLineWords, ComeLastFirstWithAnEmptyValueSplitOffOnlyBeforeTheEnd) {
  struct Case {
    std::vector<const char*> argv;
    std::vector<std::string> words;  // as the parser takes them, last first
  };
  const Case cases[] = {
      {{"prog"}, {}},
      {{"prog", "-q", "stray"}, {"stray", "-q"}},
      // The empty value stays the option's, not the next word's.
      {{"prog", "--name=", "--exact"}, {"--exact", "", "--name"}},
      {{"prog", "--name=value"}, {"--name=value"}},
      // Too short to be a long option with a value.
      {{"prog", "--="}, {"--="}},
      {{"prog", "-n="}, {"-n="}},
      // After "--" every word is an argument as it stands.
      {{"prog", "--name=", "--", "--name="}, {"--name=", "--", "", "--name"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> words = nkCommandLineWords(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(words, c.words) << (c.argv.size() > 1 ? c.argv[1] : "(none)");
  }
}

TEST(ClosestWords, AreTheFewestEditsAwayOrElseTheOnesTheWordBegins) {
  const std::vector<std::string> known = {"--pid", "--pipe", "--timeout", "render", "has-scene", "-q"};
  const struct {
    const char* word;
    std::vector<std::string> closest;
  } cases[] = {
      {"--timout", {"--timeout"}},
      {"--tiemout", {"--timeout"}},  // two neighbours swapped count one
      {"-timeout", {"--timeout"}},   // the dashes are no part of what was mistyped
      {"--time", {"--timeout"}},     // too far to mistype, but begun
      {"--pi", {"--pid"}},
      {"--pip", {"--pid", "--pipe"}},
      {"hasscene", {"has-scene"}},
      {"-x", {}},  // one letter tells nothing
      {"frobnicate", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(nkClosestWords(c.word, known), c.closest) << c.word;
  EXPECT_EQ(nkDidYouMean("--pip", known), "; did you mean \"--pid\" or \"--pipe\"?");
  EXPECT_EQ(nkDidYouMean("frobnicate", known), "");
}

struct Program {
  const char* name;
  std::function<nkToolRun(const std::vector<std::string>&)> run;
};

const Program kPrograms[] = {
    {"nkpipe", [](const std::vector<std::string>& arguments) { return nkRunTool(arguments); }},
    {"nkhost", nkRunHostProgram},
};

TEST(CommandLine, VersionIsTheProjectsOnStandardOutput) {
  for (const Program& program : kPrograms) {
    const nkToolRun run = program.run({"--version"});
    EXPECT_EQ(run.exitCode, 0) << program.name << ": " << run.err;
    EXPECT_EQ(run.out, std::string(program.name) + " " + NKPIPE_VERSION + "\n");
    EXPECT_TRUE(run.err.empty()) << run.err;
  }
}

TEST(CommandLine, HelpGoesToStandardOutputAndExitsZero) {
  for (const Program& program : kPrograms) {
    for (const char* flag : {"--help", "-h"}) {
      const nkToolRun run = program.run({flag});
      EXPECT_EQ(run.exitCode, 0) << program.name << " " << flag << ": " << run.err;
      EXPECT_EQ(run.out.rfind(std::string("usage: ") + program.name + " ", 0), 0u) << run.out;
      EXPECT_NE(run.out.find("--version"), std::string::npos) << run.out;
      EXPECT_TRUE(run.err.empty()) << run.err;
    }
  }
}

TEST(CommandLine, QuietHostServesAndPrintsNothing) {
  const std::string name = nkTestName("quiet");
  auto host = std::async(std::launch::async, [&] { return nkRunHostProgram({"-q", "--exact", "--name", name}); });
  // The host says nothing, so the test waits for its pipe itself.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < giveUp &&
         host.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    try {
      nkPeerClient client(name);
      EXPECT_FALSE(client.hasScene());
      client.runPython("import os, signal\nos.kill(os.getpid(), signal.SIGTERM)\n");
      served = true;
    } catch (const nkPeerError& error) {
      ASSERT_EQ(error.kind(), nkPeerError::Kind::NoHost) << error.what();
    }
  }
  ASSERT_TRUE(served);
  const nkToolRun run = host.get();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(nkSharedObjectsExist(name));
}

TEST(CommandLine, HostRefusesWrongUseWithExitTwoAndItsUsage) {
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--bogus"},
           {"stray"},
           {"--name"},
           {"--exact", "--name="},
           {"--name="},
           // An empty value after = is the option's value, not the next word.
           {"--name=", "--exact"},
           {"--exact=maybe"},
       }) {
    const nkToolRun run = nkRunHostProgram(arguments);
    EXPECT_EQ(run.exitCode, 2) << arguments[0] << ": " << run.err;
    EXPECT_EQ(run.err.rfind("nkhost: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("usage: nkhost"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

}  // namespace
