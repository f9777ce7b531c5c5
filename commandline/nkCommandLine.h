#pragma once

#include <string>
#include <vector>

// The words after the program's name, as CLI11's App::parse(std::vector) takes them
// (last word first). "--opt=" becomes "--opt" and an empty value, which CLI11 would
// otherwise fill with the next word, even one that is an option; nothing after "--"
// is touched.
std::vector<std::string> nkCommandLineWords(int argc, const char* const* argv);
