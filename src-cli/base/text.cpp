/*
 * Shell quoting of single words, plus ASCII-only letter case helpers and joining, all working byte
 * by byte without regard to any character encoding.
 */
#include "base/text.h"

#include <algorithm>

namespace korvane {

namespace {

bool isSafeInShell(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._-+/@%=:,").find(c) != std::string_view::npos;
}

}  // namespace

std::string shellQuote(const std::string& word) {
  // An empty word never counts as plain, so it comes out as ''.
  bool safe = !word.empty();
  for (char c : word) safe = safe && isSafeInShell(c);
  if (safe) return word;
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The size check comes first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

std::string joined(std::span<const std::string> pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The separator goes only between pieces, never before the first.
    if (i) out += separator;
    out += pieces[i];
  }
  return out;
}

}  // namespace korvane
