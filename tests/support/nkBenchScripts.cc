/*
 * Writes and reads the same small script language. The builder functions each return one nkhost
 * statement behind the import, and runBenchScript splits such a text, has parseStatement turn each
 * statement into an action and runs the actions on nkHostStandIn once the whole text is accepted.
 * Statements are matched by their exact spelling, so a builder and its case in parseStatement must
 * change together.
 */
#include "nkBenchScripts.h"

#include <cstdio>
#include <functional>
#include <vector>

#include "nkHostStandIn.h"

namespace nkBenchScripts {

namespace {

// The semicolon makes every built text two statements; runBenchScript splits there and trimmed
// drops the space after it.
const std::string kImport = "import nkhost; ";

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  // Without this case a blank text would call substr with npos, which throws.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The action of one statement; empty when the statement is not ours.
std::function<void()> parseStatement(const std::string& statement) {
  // These do nothing yet are valid, so they get a callable that does nothing; an empty function
  // would mean refusal. The blank piece after a closing ';' or line end comes through here.
  if (statement.empty() || statement[0] == '#' || statement == "import nkhost") return [] {};
  if (statement == "nkhost.load_scene()") return [] { nkHostStandIn::setSceneLoaded(true); };
  if (statement == "nkhost.clear_scene()") return [] { nkHostStandIn::setSceneLoaded(false); };
  if (statement == "nkhost.start_controller()") return [] { nkHostStandIn::setControllerRunning(true); };
  if (statement == "nkhost.stop_controller()") return [] { nkHostStandIn::setControllerRunning(false); };
  int width = 0;
  int height = 0;
  int consumed = 0;
  // sscanf returns 2 even when the closing parenthesis is absent, but then %n is not reached and
  // consumed stays 0. The length test also refuses trailing text: "nkhost.set_frame_size(640,
  // 480)" gives 31, its full length, while the same text followed by " x" has 33 characters.
  if (std::sscanf(statement.c_str(), "nkhost.set_frame_size(%d, %d)%n", &width, &height, &consumed) == 2 &&
      consumed == static_cast<int>(statement.size()))
    return [width, height] { nkHostStandIn::setFrameSize(width, height); };
  unsigned long long phase = 0;
  if (std::sscanf(statement.c_str(), "nkhost.set_frame_phase(%llu)%n", &phase, &consumed) == 1 &&
      consumed == static_cast<int>(statement.size()))
    return [phase] { nkHostStandIn::setFramePhase(phase); };
  return {};
}

}  // namespace

std::string setFrameSize(std::int32_t width, std::int32_t height) {
  return kImport + "nkhost.set_frame_size(" + std::to_string(width) + ", " + std::to_string(height) + ")";
}
std::string setFramePhase(std::uint64_t phase) {
  return kImport + "nkhost.set_frame_phase(" + std::to_string(phase) + ")";
}
std::string loadScene() { return kImport + "nkhost.load_scene()"; }
std::string clearScene() { return kImport + "nkhost.clear_scene()"; }
std::string startController() { return kImport + "nkhost.start_controller()"; }
std::string stopController() { return kImport + "nkhost.stop_controller()"; }

bool runBenchScript(const char* text) {
  std::vector<std::function<void()>> actions;
  std::string statement;
  // No end condition here: the terminating zero must first act as a separator, so that the last
  // statement is parsed before the break.
  for (const char* c = text;; ++c) {
    if (*c == ';' || *c == '\n' || *c == '\0') {
      auto action = parseStatement(trimmed(statement));
      if (!action) {
        std::fprintf(stderr, "bench host: not a script of the benchmark's: %s\n", text);
        return false;
      }
      actions.push_back(std::move(action));
      statement.clear();
      if (*c == '\0') break;
    } else {
      statement.push_back(*c);
    }
  }
  // Reached only when every statement was recognised, so a bad one at the end leaves the earlier
  // ones without effect.
  for (const auto& action : actions) action();
  return true;
}

}  // namespace nkBenchScripts
