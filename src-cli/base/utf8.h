// Reading UTF-8 text one character at a time, for the places that show or
// encode text from outside (names from the host, answers from the service).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

// The length of the valid UTF-8 sequence at the start of s, storing its code
// point in cp; 0 when s is empty or starts with a byte that is not part of
// one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decodeUtf8(std::string_view s, char32_t& cp);

// The UTF-8 text of UTF-16 bytes, little- or big-endian, without a byte-order
// mark of their own: a surrogate without its other half, or a last odd byte,
// becomes U+FFFD.
std::string utf16ToUtf8(std::string_view bytes, bool bigEndian);

}  // namespace korvane
