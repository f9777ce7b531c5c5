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

// The word, which stands where the command's name does: a usage error when it names none.
const std::string& commandNamed(const CLI::App& tool, const std::string& word) {
  if (!nkCommandNamed(tool, word)) throw nkToolUsageError(nkUnknownCommand(tool, word));
  return word;
}

std::string unexpectedArgument(const std::string& word) { return "unexpected argument \"" + word + "\""; }

// How many operands the command takes, all its positional options together.
std::size_t operandsOf(const CLI::App& command) {
  std::size_t count = 0;
  for (const CLI::Option* option : command.get_options()) {
    if (option->get_positional()) count += static_cast<std::size_t>(option->get_items_expected_max());
  }
  return count;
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

void nkPutCommandFirst(const CLI::App& tool, std::vector<std::string>& words, std::string& command) {
  const std::vector<std::string> forward(words.rbegin(), words.rend());
  command.clear();
  std::vector<std::string> before;    // the words before "--" but the command, in their order
  std::vector<std::string> operands;  // those of them that are no option or value, then all after "--"
  std::size_t i = 0;
  for (; i < forward.size() && forward[i] != "--"; ++i) {
    const std::string& word = forward[i];
    if (isOption(word)) {
      before.push_back(word);
      if (takesTheNextWord(tool, word) && i + 1 < forward.size()) before.push_back(forward[++i]);
    } else if (command.empty()) {
      command = commandNamed(tool, word);
    } else {
      before.push_back(word);
      operands.push_back(word);
    }
  }
  std::vector<std::string> after;
  if (i < forward.size()) after.assign(forward.begin() + static_cast<std::ptrdiff_t>(i) + 1, forward.end());
  if (command.empty() && !after.empty()) {
    command = commandNamed(tool, after.front());
    after.erase(after.begin());
  }
  if (command.empty()) return;
  // Past "--", CLI11 takes words for options again once the command has all its
  // operands: what it could not take is refused here.
  operands.insert(operands.end(), after.begin(), after.end());
  const std::size_t taken = operandsOf(*nkCommandNamed(tool, command));
  if (operands.size() > taken) throw nkToolUsageError(unexpectedArgument(operands[taken]));

  std::vector<std::string> reordered = {command};
  reordered.insert(reordered.end(), before.begin(), before.end());
  if (!after.empty()) reordered.push_back("--");
  reordered.insert(reordered.end(), after.begin(), after.end());
  words.assign(reordered.rbegin(), reordered.rend());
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
  if (!isOption(word)) throw nkToolUsageError(unexpectedArgument(word));
  std::vector<std::string> known;
  addOptionNames(tool, known);
  if (command) addOptionNames(*command, known);
  throw nkToolUsageError(unknownOption(word, known));
}
