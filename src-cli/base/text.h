// Small text helpers that more than one layer needs.
#pragma once

#include <string>

namespace korvane {

// The word as a POSIX shell reads it back unchanged: the word itself when every
// byte is an ASCII letter or digit or one of "._-+/@%=:,", and otherwise the
// word in single quotes with each ' inside written as '\'' (empty text gives '').
std::string shellQuote(const std::string& word);

}  // namespace korvane
