/*
 * Copies the arguments in order, splitting a bare "--opt=" in two, and reverses the list at the
 * end.
 */
#include "nkCommandLine.h"

#include <algorithm>

std::vector<std::string> nkCommandLineWords(int argc, const char* const* argv) {
  std::vector<std::string> words;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") options = false;
    // The first '=' must end the word: "--a=" is split, "--a=b=" and "--=" are not.
    if (options && word.size() > 3 && word.compare(0, 2, "--") == 0 && word.find('=') == word.size() - 1) {
      words.push_back(word.substr(0, word.size() - 1));
      words.emplace_back();
    } else {
      words.push_back(word);
    }
  }
  std::reverse(words.begin(), words.end());
  return words;
}
