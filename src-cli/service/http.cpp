#include "service/http.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "os/environment.h"

namespace korvane {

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
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + " s";
}

namespace {

// The first of the two variables that is set and not empty.
std::string eitherVariable(const char* upper, const char* lowerName) {
  std::string v = environmentValue(upper);
  return v.empty() ? environmentValue(lowerName) : v;
}

// An IPv4 address in dotted form; nothing for any other text.
std::optional<std::uint32_t> ipv4(const std::string& text) {
  std::uint32_t value = 0;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = at;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == at || end - at > 3) return std::nullopt;
    int number = std::stoi(text.substr(at, end - at));
    if (number > 255) return std::nullopt;
    value = value << 8 | static_cast<std::uint32_t>(number);
    if (part < 3 && (end >= text.size() || text[end] != '.')) return std::nullopt;
    if (part == 3 && end != text.size()) return std::nullopt;
    at = end + 1;
  }
  return value;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string proxySettingFor(bool https, const std::string& host) {
  if (exemptFromProxy(host, eitherVariable("NO_PROXY", "no_proxy"))) return {};
  return https ? eitherVariable("HTTPS_PROXY", "https_proxy")
               : eitherVariable("HTTP_PROXY", "http_proxy");
}

bool exemptFromProxy(const std::string& host, const std::string& noProxy) {
  std::string bare = asciiLower(host);
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  std::string list = asciiLower(noProxy);
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = std::min(list.find(',', at), list.size());
    std::string entry = list.substr(at, end - at);
    at = end + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    size_t slash = entry.find('/');
    if (slash != std::string::npos) {
      auto net = ipv4(entry.substr(0, slash));
      auto addr = ipv4(bare);
      std::string bits = entry.substr(slash + 1);
      if (!net || !addr || bits.empty() || bits.size() > 2 ||
          !std::all_of(bits.begin(), bits.end(), [](char c) { return std::isdigit(c); }))
        continue;
      int n = std::stoi(bits);
      if (n > 32) continue;
      std::uint32_t mask = n == 0 ? 0 : ~std::uint32_t{0} << (32 - n);
      if ((*net & mask) == (*addr & mask)) return true;
      continue;
    }
    if (bare == entry) return true;
    if (bare.size() > entry.size() && bare.ends_with(entry) &&
        bare[bare.size() - entry.size() - 1] == '.' && !ipv4(bare))
      return true;
  }
  return false;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int high = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
    if (text[i] == '%' && high >= 0 && low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string proxyRefusedCredentials(bool credentialsGiven) {
  return credentialsGiven ? "the proxy refused the credentials"
                          : "the proxy refused the credentials: the proxy setting holds none";
}

}  // namespace korvane
