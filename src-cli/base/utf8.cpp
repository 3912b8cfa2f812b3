/*
 * Decodes one UTF-8 sequence under strict validity rules and converts UTF-16 bytes to UTF-8, with
 * a local encoder that writes each code point as one to four bytes.
 */
#include "base/utf8.h"

namespace korvane {

std::size_t decodeUtf8(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // Lead bytes 0xc0 and 0xc1 are left out because they could only begin overlong two-byte forms;
  // continuation bytes 0x80 to 0xbf and 0xf5 and up fall through to the rejection.
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2, min = 0x80, cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3, min = 0x800, cp = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s gives 0, just as an invalid one does.
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // The min check catches overlong three- and four-byte forms (E0 80 80 decodes to 0, below
  // 0x800); F4 90 80 80 decodes to 0x110000 and is rejected.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

namespace {

// Expects cp at most 0x10FFFF; the values passed from utf16ToUtf8 never exceed it.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

std::string utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  constexpr char32_t kReplacement = 0xfffd;
  auto unit = [&](std::size_t i) -> char32_t {
    auto b = [&](std::size_t k) {
      return static_cast<char32_t>(static_cast<unsigned char>(bytes[k]));
    };
    // Little-endian bytes 0x41 0x00 give unit 0x0041.
    return bigEndian ? (b(i) << 8 | b(i + 1)) : (b(i + 1) << 8 | b(i));
  };
  std::string out;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    char32_t u = unit(i);
    // A high surrogate with at least two more bytes is paired with the next unit: D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xd800 && u < 0xdc00 && i + 3 < bytes.size()) {
      char32_t low = unit(i + 2);
      if (low >= 0xdc00 && low < 0xe000) {
        appendUtf8(out, 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
        i += 2;
        continue;
      }
    }
    // A high surrogate with no valid low half after it, or a lone low one, becomes U+FFFD; the
    // unit that follows is then read on its own.
    appendUtf8(out, u >= 0xd800 && u < 0xe000 ? kReplacement : u);
  }
  // An odd last byte cannot form a unit and becomes one U+FFFD.
  if (i < bytes.size()) appendUtf8(out, kReplacement);
  return out;
}

}  // namespace korvane
