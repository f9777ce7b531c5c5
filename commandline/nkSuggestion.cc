/*
 * Ranks known words by their edit distance from a mistyped one and phrases the nearest as a
 * question. Dashes are dropped before comparing, but the candidates come back as they were given.
 * Only when no word is near enough does a second pass look for words that begin with what was
 * typed.
 */
#include "nkSuggestion.h"

#include <algorithm>
#include <cstddef>

namespace {

// Edits from a to b, a swap of neighbours counting as one (optimal string alignment).
std::size_t editDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance from the first i letters of a to the first j of b.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // Turns "ab" into "ba" for 1 edit, where two changes would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Dashes are the option's form, not what was mistyped.
std::string withoutDashes(const std::string& word) { return word.substr(std::min(word.find_first_not_of('-'), word.size())); }

}  // namespace

std::vector<std::string> nkClosestWords(const std::string& word, const std::vector<std::string>& known) {
  const std::string typed = withoutDashes(word);
  std::vector<std::string> closest;
  // One letter is too little to tell what was meant.
  if (typed.size() < 2) return closest;
  // Starts as the largest distance allowed, then falls to the smallest found: 1 for up to 5
  // letters, 2 for "timeout".
  std::size_t best = std::max<std::size_t>(1, typed.size() / 3);
  auto add = [&closest, &word](const std::string& candidate) {
    if (candidate != word && std::find(closest.begin(), closest.end(), candidate) == closest.end())
      closest.push_back(candidate);
  };
  for (const std::string& candidate : known) {
    const std::size_t distance = editDistance(typed, withoutDashes(candidate));
    if (distance < best) {
      best = distance;
      closest.clear();
    }
    if (distance == best) add(candidate);
  }
  if (!closest.empty()) return closest;
  // Catches abbreviations: "--time" is 3 edits from "--timeout", over its limit of 1, yet begins
  // it.
  for (const std::string& candidate : known) {
    if (withoutDashes(candidate).compare(0, typed.size(), typed) == 0) add(candidate);
  }
  return closest;
}

std::string nkDidYouMean(const std::string& word, const std::vector<std::string>& known) {
  const std::vector<std::string> closest = nkClosestWords(word, known);
  if (closest.empty()) return "";
  std::string text = "; did you mean ";
  for (std::size_t i = 0; i < closest.size(); ++i) {
    // Three words read as "a", "b" or "c".
    if (i > 0) text += i + 1 == closest.size() ? " or " : ", ";
    text += "\"" + closest[i] + "\"";
  }
  return text + "?";
}
