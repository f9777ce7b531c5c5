#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

// What nkpipe reads on its command line beyond CLI11: the command wherever options
// of the tool or of the command stand before it, and a word nobody took named with
// what it may have meant.

// Moves the command's name in `words` (CLI11's order, last word first) to the front,
// so that every option around it is the command's or, falling through, the tool's,
// and sets `command` to it (empty when the words name none) as soon as it is known,
// so that a usage error thrown after that can point to the command's help. "--" ends
// the options: the first word after it is the command where none came before, the
// rest are operands as they stand, and one more than the command takes is a usage
// error. A word in the command's place that names no command is a usage error saying
// which ones are close.
void nkPutCommandFirst(const CLI::App& tool, std::vector<std::string>& words, std::string& command);

// Throws nkToolUsageError for the first word that neither the tool nor `command`
// (null when none was given) took, with the options it may have meant.
void nkRefuseLeftovers(const CLI::App& tool, const CLI::App* command);

// The tool's commands, in the order the help lists them, and one by its name (null
// when there is none).
std::vector<const CLI::App*> nkCommandsOf(const CLI::App& tool);
const CLI::App* nkCommandNamed(const CLI::App& tool, const std::string& name);

// The usage error for a name that is no command of the tool's.
std::string nkUnknownCommand(const CLI::App& tool, const std::string& name);
