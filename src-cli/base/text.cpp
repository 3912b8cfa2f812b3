#include "base/text.h"

#include <string_view>

namespace korvane {

namespace {

bool isSafeInShell(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._-+/@%=:,").find(c) != std::string_view::npos;
}

}  // namespace

std::string shellQuote(const std::string& word) {
  bool safe = !word.empty();
  for (char c : word) safe = safe && isSafeInShell(c);
  if (safe) return word;
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace korvane
