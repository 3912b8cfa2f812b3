// What the fuzz targets share: the assertion that makes libFuzzer keep an
// input, and a reference reading of UTF-8 written apart from the program's.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace korvane {

// A broken invariant aborts, so that libFuzzer keeps the input that broke it.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// The length of the well-formed UTF-8 sequence at the start of s, or 0 when
// none starts there. Straight from the table of well-formed byte sequences:
// the second byte's range depends on the first, every later byte is 80..BF.
inline std::size_t wellFormedUtf8Length(std::string_view s) {
  if (s.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char first = byte(0);
  if (first <= 0x7f) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3;
    if (first == 0xe0) low = 0xa0;
    if (first == 0xed) high = 0x9f;
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4;
    if (first == 0xf0) low = 0x90;
    if (first == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

// The text as a JSON reader gives it back after the program wrote it: valid
// UTF-8 kept, and each byte that is not part of valid UTF-8 turned into U+FFFD.
inline std::string withReplacementCharacters(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    std::size_t length = wellFormedUtf8Length(s);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      length = 1;
    } else {
      out += s.substr(0, length);
    }
    s.remove_prefix(length);
  }
  return out;
}

inline bool isValidUtf8(std::string_view s) {
  return withReplacementCharacters(s) == s;
}

}  // namespace korvane
