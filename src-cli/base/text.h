// Small text helpers that more than one layer needs.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvane {

// The word as a POSIX shell reads it back unchanged: the word itself when every
// byte is an ASCII letter or digit or one of "._-+/@%=:,", and otherwise the
// word in single quotes with each ' inside written as '\'' (empty text gives '').
std::string shellQuote(const std::string& word);

// The character in ASCII lower case: A-Z become a-z, every other byte stays.
char asciiLower(char c);

// The text with asciiLower applied to each byte.
std::string asciiLower(std::string_view text);

// Whether two texts are the same but for the letter case of A-Z.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The pieces one after another with the separator between each two ("" for none).
std::string joined(std::span<const std::string> pieces, std::string_view separator);

}  // namespace korvane
