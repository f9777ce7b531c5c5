#pragma once

#include <string>
#include <vector>

// The words of `known` a mistyped `word` most likely meant: those fewest edits away
// (an insertion, a deletion, a change or two neighbours swapped each count one),
// within about a third of the word's length; failing those, the ones it begins.
// Empty when nothing is close.
std::vector<std::string> nkClosestWords(const std::string& word, const std::vector<std::string>& known);

// "; did you mean "--timeout"?" (or "... "--pid" or "--pipe"?") for the closest words
// of `known`, to follow a message about `word`; empty when nothing is close.
std::string nkDidYouMean(const std::string& word, const std::vector<std::string>& known);
