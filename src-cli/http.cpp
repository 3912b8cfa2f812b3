/*
 * Text and status helpers for the HTTP transports: ASCII lower-casing, a header-text check that
 * allows no control character but tab, redirect statuses, and a time limit written in seconds.
 */
#include "http.h"

#include <algorithm>
#include <cctype>

std::string asciiLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool validHeaderText(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string limitText(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  std::string out = std::to_string(ms / 1000);
  if (ms % 1000) {
    // Adding 1000 keeps the leading zeros: 50 ms gives "1050", then "050", trimmed to "05", so
    // "0.05 s".
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + " s";
}

