#include "nkToolCommandLine.h"

#include <algorithm>

#include "nkSuggestion.h"
#include "nkToolContext.h"

namespace {

bool isOption(const std::string& word) { return word.size() > 1 && word[0] == '-' && word != "--"; }

void addOptionNames(const CLI::App& scope, std::vector<std::string>& names) {
  for (const CLI::Option* option : scope.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
}

std::string unknownOption(const std::string& word, const std::vector<std::string>& known) {
  const std::string name = word.substr(0, word.find('='));
  return "unknown option \"" + name + "\"" + nkDidYouMean(name, known);
}

// Whether the option, the tool's or any command's, has its value in the next word
// rather than attached ("--timeout=5", "-ofile"). What follows an option nobody knows
// cannot be told, so that is a usage error.
bool takesTheNextWord(const CLI::App& tool, const std::string& word) {
  std::vector<const CLI::App*> scopes = nkCommandsOf(tool);
  scopes.insert(scopes.begin(), &tool);
  const std::string name = word.substr(0, word.compare(0, 2, "--") == 0 ? word.find('=') : 2);
  for (const CLI::App* scope : scopes) {
    for (const CLI::Option* option : scope->get_options()) {
      if (option->check_name(name)) return option->get_expected_min() > 0 && name == word;
    }
  }
  std::vector<std::string> known;
  for (const CLI::App* scope : scopes) addOptionNames(*scope, known);
  throw nkToolUsageError(unknownOption(word, known));
}

}  // namespace

std::vector<const CLI::App*> nkCommandsOf(const CLI::App& tool) {
  return tool.get_subcommands([](const CLI::App*) { return true; });
}

const CLI::App* nkCommandNamed(const CLI::App& tool, const std::string& name) {
  for (const CLI::App* command : nkCommandsOf(tool)) {
    if (command->get_name() == name) return command;
  }
  return nullptr;
}

std::string nkUnknownCommand(const CLI::App& tool, const std::string& name) {
  std::vector<std::string> names;
  for (const CLI::App* command : nkCommandsOf(tool)) names.push_back(command->get_name());
  return "unknown command \"" + name + "\"" + nkDidYouMean(name, names);
}

std::string nkPutCommandFirst(const CLI::App& tool, std::vector<std::string>& words) {
  std::vector<std::string> forward(words.rbegin(), words.rend());
  for (std::size_t i = 0; i < forward.size(); ++i) {
    const std::string word = forward[i];
    if (word == "--") return "";
    if (isOption(word)) {
      if (takesTheNextWord(tool, word)) ++i;
      continue;
    }
    if (!nkCommandNamed(tool, word)) throw nkToolUsageError(nkUnknownCommand(tool, word));
    forward.erase(forward.begin() + static_cast<std::ptrdiff_t>(i));
    forward.insert(forward.begin(), word);
    words.assign(forward.rbegin(), forward.rend());
    return word;
  }
  return "";
}

void nkRefuseLeftovers(const CLI::App& tool, const CLI::App* command) {
  std::vector<std::string> leftovers = tool.remaining();
  if (command) {
    const std::vector<std::string> own = command->remaining();
    leftovers.insert(leftovers.begin(), own.begin(), own.end());
  }
  // CLI11 keeps the "--" that ended the options among the words nobody took.
  leftovers.erase(std::remove(leftovers.begin(), leftovers.end(), "--"), leftovers.end());
  if (leftovers.empty()) return;
  const std::string& word = leftovers.front();
  if (!isOption(word)) throw nkToolUsageError("unexpected argument \"" + word + "\"");
  std::vector<std::string> known;
  addOptionNames(tool, known);
  if (command) addOptionNames(*command, known);
  throw nkToolUsageError(unknownOption(word, known));
}
