#pragma once

#include <string>

// A name as a line of the tool's output may show it: a pipe's name is whatever bytes
// its maker chose, so control characters and backslashes are written as C escapes
// ("\n", "\x1b", "\\") and a name cannot break a row or drive the terminal.
std::string nkPrintableName(const std::string& name);
