/*
 * Sends an HTTP request through sendHttpHop and follows redirects itself. Each hop gets its own
 * headers and proxy setting, but all hops share one deadline. A 303 answer clears post, so later
 * hops carry no Content-Type. The helpers below check header text, format time limits for
 * messages, choose a proxy from the environment and decide NO_PROXY exemptions by exact name,
 * domain suffix or IPv4 network.
 */
#include "service/http.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "os/environment.h"

namespace korvane {

namespace {

constexpr int kMaxRedirects = 10;

// Whether a header name is a token: not empty, no control character, no colon
// and no blank.
bool validHeaderName(const std::string& name) {
  return !name.empty() && validHeaderText(name) && name.find_first_of(": \t") == std::string::npos;
}

// The request's headers as one hop sends them: Authorization only to the
// first URL's origin, Content-Type only with a body.
std::vector<std::pair<std::string, std::string>> hopHeaders(const HttpRequest& request,
                                                            bool sameOrigin, bool post) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& header : request.headers) {
    // Names are compared in lower case, so "AUTHORIZATION" or "Content-type" is filtered the same
    // way.
    std::string key = asciiLower(header.first);
    if (key == "authorization" && !sameOrigin) continue;
    if (key == "content-type" && !post) continue;
    out.push_back(header);
  }
  return out;
}

}  // namespace

HttpResult sendHttp(const HttpRequest& request) {
  // Every header is checked before anything is sent, so a control character never reaches the wire
  // and cannot split a header.
  for (const auto& [name, value] : request.headers) {
    if (!validHeaderName(name) || !validHeaderText(value))
      return fail("a request header holds a control character");
  }
  const auto first = httpOriginOf(request.url);
  if (!first || !first->web()) return fail("the service address is not an http or https url");

  HttpHop hop;
  hop.url = request.url;
  hop.target = *first;
  hop.body = &request.body;
  // The deadline is set once for the whole chain, so the redirects share a single time limit.
  hop.deadline = std::chrono::steady_clock::now() + request.timeLimit;
  hop.timeLimit = request.timeLimit;
  hop.bodyLimit = std::min(request.bodyLimit, kMaxResponseBody);
  for (int redirects = 0;; ++redirects) {
    if (std::chrono::steady_clock::now() >= hop.deadline)
      return fail("the service did not answer within " + limitText(request.timeLimit));
    // Headers are rebuilt on every hop: a redirect to another origin drops Authorization, and
    // after a 303 Content-Type is dropped too.
    hop.headers = hopHeaders(request, hop.target == *first, hop.post);
    hop.proxy = proxySettingFor(hop.target.scheme == "https", hop.target.host);
    auto answer = sendHttpHop(hop);
    if (!answer) return fail(answer.error());
    if (!answer->redirect) return std::move(answer->response);

    // The first request runs with redirects at 0. Ten redirects are followed, and an eleventh is
    // refused.
    if (redirects == kMaxRedirects)
      return fail("the service redirected more than " + std::to_string(kMaxRedirects) + " times");
    const std::string& next = *answer->redirect;
    auto nextOrigin = httpOriginOf(next);
    if (!nextOrigin) {
      // An address in a scheme the platform does not take apart at all.
      if (next.find("://") != std::string::npos && !next.starts_with("http://") &&
          !next.starts_with("https://"))
        return fail("the service redirected to an address that is not http or https");
      return fail("the service redirected to an invalid address");
    }
    if (!nextOrigin->web())
      return fail("the service redirected to an address that is not http or https");
    hop.url = next;
    hop.target = *nextOrigin;
    // Other redirect statuses leave post as it was.
    if (answer->response.status == 303) hop.post = false;
  }
}

bool validHeaderText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    // Tab is the one control character allowed, as header values may contain it.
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
    // Adding 1000 keeps leading zeros. For 2050 ms, "1050" becomes "050", trimmed to "05", giving
    // "2.05 s". For 1500 ms the result is "1.5 s", and 3000 ms gives "3 s".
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
    // Each part needs one to three digits, so stoi never sees an empty or overlong number. "1.2.3"
    // fails because the third part is not followed by ".".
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
  // An exempt host gets an empty setting, meaning no proxy. The upper-case variable wins when it
  // is set and not empty.
  if (exemptFromProxy(host, eitherVariable("NO_PROXY", "no_proxy"))) return {};
  return https ? eitherVariable("HTTPS_PROXY", "https_proxy")
               : eitherVariable("HTTP_PROXY", "http_proxy");
}

bool exemptFromProxy(const std::string& host, const std::string& noProxy) {
  std::string bare = asciiLower(host);
  // Brackets are stripped, so "[::1]" matches a NO_PROXY entry of "::1".
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  std::string list = asciiLower(noProxy);
  size_t at = 0;
  // Using <= lets the last entry, after the final comma, be read. An empty list yields one empty
  // entry, which is skipped.
  while (at <= list.size()) {
    size_t end = std::min(list.find(',', at), list.size());
    std::string entry = list.substr(at, end - at);
    at = end + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry == "*") return true;
    // A leading dot is dropped, so ".example.com" covers both example.com and build.example.com.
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
    // A "%" without two hex digits after it is copied as it stands.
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
