// nkpipe completion: a bash completion script made from the tool's own definitions,
// so that it knows every command and option the build has.
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "nkToolCommand.h"
#include "nkToolCommandLine.h"

namespace {

const nkToolCommandText kText = {
    "completion", "bash", "prints a bash completion script for nkpipe",
    "usage: nkpipe completion bash\n"
    "Prints a script that makes bash complete nkpipe's commands, their options and\n"
    "the files and directories they take. cmake --install puts it where bash finds\n"
    "it (<prefix>/share/bash-completion/completions/nkpipe, which bash-completion\n"
    "reads for a prefix in XDG_DATA_DIRS); or load it into the running shell.\n"
    "\n"
    "examples:\n"
    "  source <(nkpipe completion bash)\n"};

// The set gives the words sorted and without duplicates, so the same definitions give the same
// script text: {"--b", "--a"} becomes "--a --b".
std::string joined(const std::set<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Every name of the scope's options; those that take a value, by the kind of value.
void collectOptions(const CLI::App& scope, std::set<std::string>& names,
                    std::map<std::string, std::set<std::string>>& valuesByKind) {
  for (const CLI::Option* option : scope.get_options()) {
    // Positionals have no option name to offer; operandCompletion deals with them.
    if (option->get_positional()) continue;
    // Gathers all spellings of this one option, long and short, so that each of them is also
    // entered as taking a value.
    std::set<std::string> own;
    for (const std::string& name : option->get_lnames()) own.insert("--" + name);
    for (const std::string& name : option->get_snames()) own.insert("-" + name);
    names.insert(own.begin(), own.end());
    // A flag expects no value and stays out of the map. The key is the type name given with the
    // option, so --prefix of clean is filed under TEXT.
    if (option->get_expected_min() > 0) valuesByKind[option->get_type_name()].insert(own.begin(), own.end());
  }
}

// What a command's operand completes to: files, command names or nothing.
std::string operandCompletion(const CLI::App& tool, const CLI::App& command) {
  // The first positional of a known kind decides. The type names are compared whole, so a command
  // gets file completion for its operand only if it names the type exactly FILE. The result is a
  // bash assignment that bashCompletion puts into the command's case branch.
  for (const CLI::Option* option : command.get_options()) {
    if (!option->get_positional()) continue;
    if (option->get_type_name() == "FILE") return "files=1";
    if (option->get_type_name() == "COMMAND") {
      std::set<std::string> names;
      for (const CLI::App* each : nkCommandsOf(tool)) names.insert(each->get_name());
      return "words=\"" + joined(names) + "\"";
    }
  }
  return "";
}

// Collects the option and command names first, then builds the case branches from them and sets
// these into a fixed script.
std::string bashCompletion(const CLI::App& tool) {
  std::set<std::string> toolOptions;
  // Shared by the tool and its commands, and the script looks an option up without regard to the
  // command. An option name should therefore take a value of the same kind wherever it is used, or
  // take none anywhere.
  std::map<std::string, std::set<std::string>> valuesByKind;
  collectOptions(tool, toolOptions, valuesByKind);
  std::set<std::string> commandNames;
  std::string commandCases;
  for (const CLI::App* command : nkCommandsOf(tool)) {
    commandNames.insert(command->get_name());
    std::set<std::string> options;
    collectOptions(*command, options, valuesByKind);
    const std::string operand = operandCompletion(tool, *command);
    // A command with a file operand gives a line such as: name) options="--a --b"; files=1 ;;
    commandCases += "    " + command->get_name() + ") options=\"" + joined(options) + "\"" +
                    (operand.empty() ? "" : "; " + operand) + " ;;\n";
  }
  std::set<std::string> takingValues;
  for (const auto& [kind, names] : valuesByKind) takingValues.insert(names.begin(), names.end());
  // Joins names into a bash case pattern: {"--out", "-o"} becomes --out|-o.
  auto alternatives = [](const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : "|") + name;
    return text;
  };
  // These branches go before the general one that returns, because bash takes the first branch
  // that matches: after an option for a file or directory paths are offered, after another that
  // takes a value nothing is. A kind without options gets no branch, as a branch without a pattern
  // is a syntax error in bash.
  std::string valueCases;
  if (valuesByKind.count("FILE")) valueCases += "    " + alternatives(valuesByKind["FILE"]) + ") files=1 ;;\n";
  if (valuesByKind.count("DIR")) valueCases += "    " + alternatives(valuesByKind["DIR"]) + ") directories=1 ;;\n";
  // The loop looks for the command, the first word that is neither an option nor an option's
  // value. For "nkpipe clean --prefix nk" it stops at clean; the word before the cursor is
  // --prefix, so the function returns with no suggestions. A current word that begins with a dash
  // replaces words by the options. Paths are read line by line so that a name with spaces stays
  // one suggestion.
  return "# bash completion for nkpipe, made by `nkpipe completion bash` from the tool's definitions.\n"
         "_nkpipe() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  local command='' skip='' i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    if [[ -n $skip ]]; then skip=''; continue; fi\n"
         "    case ${COMP_WORDS[i]} in\n"
         "      " + alternatives(takingValues) + ") skip=1 ;;\n"
         "      -*) ;;\n"
         "      *) command=${COMP_WORDS[i]}; break ;;\n"
         "    esac\n"
         "  done\n"
         "  local files='' directories='' words='' options=''\n"
         "  case $prev in\n" + valueCases +
         "    " + alternatives(takingValues) + ") return ;;\n"
         "  esac\n"
         "  if [[ -z $files && -z $directories ]]; then\n"
         "    case $command in\n"
         "    '') words=\"" + joined(commandNames) + "\" ;;\n" + commandCases +
         "    esac\n"
         "    [[ $cur == -* ]] && words=\"$options " + joined(toolOptions) + "\"\n"
         "  fi\n"
         "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "  if [[ -n $files$directories && $cur != -* ]]; then\n"
         "    compopt -o filenames 2> /dev/null\n"
         "    local name\n"
         "    while IFS= read -r name; do COMPREPLY+=(\"$name\"); done < <(compgen ${directories:+-d} ${files:+-f} -- \"$cur\")\n"
         "  fi\n"
         "}\n"
         "complete -F _nkpipe nkpipe\n";
}

class CompletionCommand : public nkToolCommand {
 public:
  CompletionCommand() : nkToolCommand(kText) {}

  void addOptions(CLI::App& command) override {
    // The parser refuses a missing operand or one other than bash, so run needs no check of its
    // own.
    command.add_option("SHELL", shell)->type_name("SHELL")->required()->check(CLI::IsMember({"bash"}));
  }

  // Reads the definitions from the command line's root, so commandLine must be set and the
  // commands must have been added to it before this runs.
  int run(const nkToolContext& context) override {
    std::fputs(bashCompletion(*context.commandLine).c_str(), stdout);
    return kToolSuccess;
  }

 private:
  // Gives the parser a place for the operand; run has no need to read it, as bash is the one value
  // allowed.
  std::string shell;
};

}  // namespace

std::unique_ptr<nkToolCommand> nkCompletionCommand() { return std::make_unique<CompletionCommand>(); }
