#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nkToolCommand.h"

// The tool's help: its commands with their summaries, its options, its exit codes.
std::string nkGeneralHelp(const std::vector<std::unique_ptr<nkToolCommand>>& commands);
