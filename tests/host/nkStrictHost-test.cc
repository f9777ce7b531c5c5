#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nkpipe/nkPeerClient.h>

#include "nkChildProcess.h"
#include "nkPeerTestSupport.h"

using nkpipe::nkFrame;
using nkpipe::nkPeerClient;
using nkpipe::nkPeerError;
using nkpipe::nkScriptOutput;

namespace {

// The services of the real host, as nm names them: the interface base class and the
// kernel's six. The constructor and destructor appear once for their variants.
const std::set<std::string> kHostServices = {
    "nkInterfaceObject::nkInterfaceObject()",
    "nkInterfaceObject::~nkInterfaceObject()",
    "nkInterfaceObject::onInitialize()",
    "typeinfo for nkInterfaceObject",
    "nkScript::run(char const*)",
    "nkScenegraph::isEmpty()",
    "nkController::isRunning()",
    "nkOSGWidget::getMGLW(int)",
    "nkQGLWidget::pixelWidth() const",
    "nkQGLWidget::pixelHeight() const",
    "nkOSGWidget::captureImage(unsigned char*, bool)",
};

struct Symbol {
  char type;
  std::string name;     // demangled, without its version
  std::string version;  // after the '@', empty when it has none
};

// The dynamic symbols of a binary as nm lists them, with `which` its selection.
std::vector<Symbol> dynamicSymbols(const std::string& binary, const std::string& which) {
  const nkToolRun run = nkRunProgram(NK_NM, {"-D", which, "-C", binary}, "");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<Symbol> symbols;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // "<value> <type> <name>", the value blank for an undefined symbol.
    std::istringstream words(line);
    std::string value;
    std::string type;
    if (!line.empty() && line[0] != ' ') words >> value;
    words >> type;
    std::string name;
    std::getline(words >> std::ws, name);
    if (type.size() != 1 || name.empty()) continue;
    const std::size_t at = name.rfind('@');
    const std::string version = at == std::string::npos ? "" : name.substr(at + 1);
    if (at != std::string::npos) name.erase(at);
    symbols.push_back({type[0], name, version});
  }
  return symbols;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The C and C++ runtimes, the toolchain's weak hooks and the sanitizers' runtime.
bool isRuntime(const Symbol& symbol) {
  for (const char* version : {"GLIBC_", "GLIBCXX_", "CXXABI_", "GCC_"})
    if (startsWith(symbol.version, version)) return true;
  for (const char* name : {"__gmon_start__", "_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable"})
    if (symbol.name == name) return true;
  for (const char* prefix : {"__asan", "__ubsan", "__lsan", "__sanitizer", "__sancov"})
    if (startsWith(symbol.name, prefix)) return true;
  return false;
}

TEST(nkStrictHost, ModuleImportsOnlyTheHostsServicesBesideTheRuntimes) {
  std::set<std::string> imported;
  for (const Symbol& symbol : dynamicSymbols(NK_MODULE, "--undefined-only"))
    if (!isRuntime(symbol)) imported.insert(symbol.name);
  EXPECT_EQ(imported, kHostServices);
}

// A symbol of one of the system's classes (beside it the program exports what the
// sanitizers' runtime and copy relocations ask for).
bool isOfOurClasses(const std::string& name) {
  static const std::regex ours("^((typeinfo|typeinfo name|vtable) for )?nk[A-Z].*");
  return std::regex_match(name, ours);
}

TEST(nkStrictHost, StrictHostOffersExactlyTheHostsServices) {
  std::set<std::string> offered;
  for (const Symbol& symbol : dynamicSymbols(NK_STRICT_HOST, "--defined-only"))
    if (isOfOurClasses(symbol.name)) offered.insert(symbol.name);
  EXPECT_EQ(offered, kHostServices);
}

std::vector<std::string> sanitizerEnvironment() {
#ifdef NK_TEST_UNDER_ASAN
  return {"LSAN_OPTIONS=suppressions=" NK_LSAN_SUPPRESSIONS};
#else
  return {};
#endif
}

// The strict host in a child process with the given module, its errors in a file.
class StrictHost {
 public:
  StrictHost(const std::string& module, const std::string& pipeName)
      : errorFile("/tmp/" + pipeName + ".stderr"),
        process({NK_STRICT_HOST, module, pipeName}, {errorFile, "", sanitizerEnvironment(), SIGTERM}) {}
  ~StrictHost() { ::unlink(errorFile.c_str()); }
  StrictHost(const StrictHost&) = delete;
  StrictHost& operator=(const StrictHost&) = delete;

  nkChildProcess& child() { return process; }
  std::string errors() const {
    std::ifstream file(errorFile);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  std::string maps() const {
    std::ifstream file("/proc/" + std::to_string(process.pid()) + "/maps");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  std::string errorFile;
  nkChildProcess process;
};

TEST(nkStrictHost, ModuleBoundAtOnceServesPlainAndCheckedRequests) {
  const std::string pipeName = nkTestName("strict");
  StrictHost host(NK_MODULE, pipeName);
  ASSERT_EQ(host.child().answer(), "open " + pipeName) << host.errors();
  // The stand-in kernel, which offers more, is not in the process.
  EXPECT_EQ(host.maps().find(NK_STAND_IN_KERNEL), std::string::npos);
  {
    nkPeerClient client(pipeName);
    EXPECT_FALSE(client.hasScene());
    client.runPython("import strict\nstrict.set_scene(True)\n");
    EXPECT_TRUE(client.hasScene());
    ASSERT_TRUE(client.canCheckScripts());
    const std::optional<nkScriptOutput> output =
        client.runPythonChecked("import strict\nstrict.set_running(True)\nprint('hi')\nresult = 41 + 1\n");
    ASSERT_TRUE(output);
    EXPECT_EQ(output->out, "hi\n");
    EXPECT_EQ(output->result, "42");
    EXPECT_TRUE(client.isRunning());

    const auto failed = peerErrorOf([&] { client.runPythonChecked("x = 1\nraise KeyError('k')\n"); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), nkPeerError::Kind::ScriptFailed);
    EXPECT_NE(std::string(failed->what()).find("File \"<string>\", line 2, in <module>\nKeyError: 'k'"), std::string::npos)
        << failed->what();

    const auto refused = peerErrorOf([&] { client.runPythonChecked(std::string("strict.set_scene(False)\0", 24)); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), nkPeerError::Kind::RequestFailed);
    EXPECT_TRUE(client.hasScene());

    const nkFrame frame = client.renderImage();
    ASSERT_EQ(frame.width, 4);
    ASSERT_EQ(frame.height, 2);
    ASSERT_EQ(frame.pixels.size(), 32u);
    for (std::size_t i = 0; i < frame.pixels.size(); ++i) EXPECT_EQ(frame.pixels[i], static_cast<std::uint8_t>(i * 7));
  }
  const nkChildEnd end = host.child().kill(SIGTERM);
  EXPECT_TRUE(end.exited() && end.exitCode() == 0) << end.text() << "\n" << host.errors();
  // A failing checked script still shows its traceback where the host's scripts do.
  EXPECT_NE(host.errors().find("KeyError: 'k'"), std::string::npos) << host.errors();
}

TEST(nkStrictHost, ModuleThatWantsARicherScriptRunnerIsRefused) {
  const std::string pipeName = nkTestName("strict");
  StrictHost host(NK_GREEDY_MODULE, pipeName);
  const nkChildEnd end = host.child().wait();
  EXPECT_TRUE(end.exited() && end.exitCode() == 3) << end.text();
  EXPECT_NE(host.errors().find("undefined symbol: _ZN8nkScript3runEPKcRNSt7__cxx1112basic_string"), std::string::npos)
      << host.errors();
}

}  // namespace
