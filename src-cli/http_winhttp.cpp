// The HTTP transport on WinHTTP, so that the Windows build needs no libcurl.
// As on POSIX, redirects are followed here, one hop at a time, rather than by
// WinHTTP: each hop gets its own proxy choice from the same variables, the
// Authorization header is matched against the first URL's scheme, host and
// port by this code, and one deadline spans every hop. Each hop's calls get
// what is left of it as their time limits, and the deadline is checked again
// between them.
//
// Certificates are verified by WinHTTP against the Windows certificate store.
// A bundle named by SSL_CERT_FILE is not used: WinHTTP offers no way to check a
// server against other roots before the request (and its Authorization
// header) has gone out, so such a root has to be in the store instead.
#include <windows.h>

#include <shlwapi.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "http.h"
#include "wide_win32.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

// The first of the two variables that is set and not empty. The Windows
// environment ignores letter case, so the two are one variable there; both
// names are kept to read as the rule is written.
std::string envValue(const char* upper, const char* lowerName) {
  std::string v = environmentValue(upper);
  return v.empty() ? environmentValue(lowerName) : v;
}

struct HandleCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, HandleCloser>;

// A URL taken apart; scheme and host in lower case.
struct Url {
  std::string scheme;
  std::string host;
  INTERNET_PORT port = 0;
  bool explicitPort = false;
  std::string user;
  std::string password;
  std::wstring target;  // path and query, as sent in the request line
  bool web() const { return scheme == "http" || scheme == "https"; }
  bool sameOrigin(const Url& o) const {
    return scheme == o.scheme && host == o.host && port == o.port;
  }
  std::string hostPort() const { return host + ":" + std::to_string(port); }
};

std::optional<Url> parseUrl(const std::string& text) {
  std::wstring wide = toWide(text);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      parts.dwUserNameLength = parts.dwPasswordLength = DWORD(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return std::nullopt;
  }
  Url url;
  url.scheme = asciiLower(fromWide(std::wstring_view(parts.lpszScheme, parts.dwSchemeLength)));
  url.host = asciiLower(fromWide(std::wstring_view(parts.lpszHostName, parts.dwHostNameLength)));
  url.port = parts.nPort;
  url.user = fromWide(std::wstring_view(parts.lpszUserName, parts.dwUserNameLength));
  url.password = fromWide(std::wstring_view(parts.lpszPassword, parts.dwPasswordLength));
  std::wstring_view after(parts.lpszHostName + parts.dwHostNameLength);
  url.explicitPort = after.starts_with(L":") || after.starts_with(L"]:");
  url.target = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
               std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  url.target = url.target.substr(0, url.target.find(L'#'));
  if (url.target.empty()) url.target = L"/";
  if (url.host.empty()) return std::nullopt;
  return url;
}

// A Location, which may be relative, resolved against the URL it came from.
std::string resolveLocation(const std::string& base, const std::string& location) {
  std::wstring wbase = toWide(base);
  std::wstring wloc = toWide(location);
  DWORD size = static_cast<DWORD>(wbase.size() + wloc.size() + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::wstring out(size, L'\0');
    HRESULT hr = UrlCombineW(wbase.c_str(), wloc.c_str(), out.data(), &size, 0);
    if (SUCCEEDED(hr)) {
      out.resize(size);
      return fromWide(out);
    }
    if (hr != E_POINTER) break;
  }
  return location;
}

// The proxy setting as WinHTTP takes it ("host:port"), with the credentials
// it may hold. A setting without a port means port 1080, as libcurl reads it.
struct Proxy {
  std::string setting;  // the variable's text; empty: no proxy
  Url url;
  std::string name() const { return url.host.empty() ? "the proxy" : url.hostPort(); }
};

std::optional<Proxy> parseProxy(const std::string& setting, std::string& error) {
  Proxy proxy{setting, {}};
  if (setting.empty()) return proxy;
  size_t schemeEnd = setting.find("://");
  std::string scheme =
      schemeEnd == std::string::npos ? "http" : asciiLower(setting.substr(0, schemeEnd));
  std::string rest = schemeEnd == std::string::npos ? setting : setting.substr(schemeEnd + 3);
  auto url = parseUrl("http://" + rest);
  if (!url) {
    error = "the proxy setting " + setting + " is not a valid address";
    return std::nullopt;
  }
  if (!url->explicitPort) url->port = 1080;
  if (scheme != "http") {
    error = "cannot use the proxy " + url->hostPort() + ": only http proxies are supported";
    return std::nullopt;
  }
  proxy.url = *url;
  return proxy;
}

// An IPv4 address in dotted form; nothing for any other text.
std::optional<std::uint32_t> ipv4(const std::string& text) {
  std::uint32_t value = 0;
  int parts = 0;
  size_t at = 0;
  while (parts < 4) {
    size_t end = at;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == at || end - at > 3) return std::nullopt;
    int part = std::stoi(text.substr(at, end - at));
    if (part > 255) return std::nullopt;
    value = value << 8 | static_cast<std::uint32_t>(part);
    ++parts;
    if (parts < 4) {
      if (end >= text.size() || text[end] != '.') return std::nullopt;
      at = end + 1;
    } else if (end != text.size()) {
      return std::nullopt;
    }
  }
  return value;
}

// Whether NO_PROXY exempts a host, read as libcurl reads it: "*" exempts every
// host; otherwise a comma-separated list of names, each matching itself and
// every name below it (a leading dot changes nothing), and of IPv4 addresses,
// alone or as address/prefix-length ranges.
bool exempt(const std::string& host, const std::string& noProxy) {
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  std::string list = asciiLower(noProxy);
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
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

// What the status callback learnt about a failed secure connection.
struct Secure {
  DWORD failure = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* bits
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context && info &&
      length >= sizeof(DWORD)) {
    reinterpret_cast<Secure*>(context)->failure = *static_cast<DWORD*>(info);
  }
}

struct FailureContext {
  DWORD code;
  const Url& target;
  const Proxy& proxy;
  DWORD secureFailure;
  std::chrono::milliseconds limit;
};

std::string describeFailure(const FailureContext& f) {
  const bool viaProxy = !f.proxy.setting.empty();
  const std::string untrusted = "the service's certificate is not trusted";
  // A user who names a bundle most likely has a root that is not in the store.
  auto withHint = [](std::string text) {
    if (!environmentValue("SSL_CERT_FILE").empty())
      text += " (SSL_CERT_FILE is not used on Windows: its root belongs in the certificate store)";
    return text;
  };
  auto notTrusted = [&](const std::string& why) {
    return withHint(why.empty() ? untrusted : untrusted + ": " + why);
  };
  DWORD flags = f.secureFailure;
  switch (f.code) {
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_TIMEOUT:
    case WSAETIMEDOUT:
      return "the service did not answer within " + limitText(f.limit);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      if (viaProxy)
        return "cannot reach the proxy " + f.proxy.name() + ": its host name is not known";
      return "cannot reach the service: the host name " + f.target.host + " is not known";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      if (viaProxy) return "cannot reach the proxy " + f.proxy.name() + ": connection failed";
      return "cannot reach the service at " + f.target.hostPort() + ": connection failed";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the service's certificate is not valid for " + f.target.host;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return notTrusted("");
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return notTrusted("certificate has expired or is not yet valid");
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return notTrusted("certificate revoked");
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return notTrusted("invalid certificate");
    case ERROR_WINHTTP_SECURE_FAILURE:
      if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
        return "the service's certificate is not valid for " + f.target.host;
      if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return notTrusted("");
      if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
        return notTrusted("certificate has expired or is not yet valid");
      if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
        return notTrusted("certificate revoked");
      if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT)
        return notTrusted("invalid certificate");
      return withHint("the secure connection to the service failed");
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return withHint("the secure connection to the service failed");
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the service's answer is not http";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection to the service broke";
    default:
      return "the request to the service failed: " + win32ErrorText(f.code);
  }
}

std::optional<std::wstring> queryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  text.resize(size / sizeof(wchar_t));
  return text;
}

std::optional<std::uint64_t> queryNumber(HINTERNET request, DWORD what) {
  auto text = queryText(request, what);
  if (!text || text->empty() ||
      !std::all_of(text->begin(), text->end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
    return std::nullopt;
  return std::stoull(fromWide(*text));
}

// Gives every blocking call of the request what is left of the deadline.
void setTimeLimits(HINTERNET request, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  int ms = static_cast<int>(std::clamp<long long>(left.count(), 1, 0x7fffffff));
  WinHttpSetTimeouts(request, ms, ms, ms, ms);
  // The wait for the response's headers has a limit of its own.
  DWORD response = static_cast<DWORD>(ms);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof response);
}

}  // namespace

HttpResult sendHttp(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !validHeaderText(name) || name.find_first_of(": \t") != std::string::npos ||
        !validHeaderText(value))
      return fail("a request header holds a control character");
  }
  const auto first = parseUrl(request.url);
  if (!first || !first->web()) return fail("the service address is not an http or https url");

  const auto deadline = Clock::now() + request.timeLimit;
  const size_t bodyLimit = std::min(request.bodyLimit, kMaxResponseBody);
  auto timedOut = [&] {
    return fail("the service did not answer within " + limitText(request.timeLimit));
  };

  std::string url = request.url;
  Url target = *first;
  bool post = true;
  for (int redirects = 0;; ++redirects) {
    if (Clock::now() >= deadline) return timedOut();

    const bool https = target.scheme == "https";
    std::string proxyError;
    auto proxy = parseProxy(exempt(target.host, envValue("NO_PROXY", "no_proxy"))
                                ? std::string()
                                : (https ? envValue("HTTPS_PROXY", "https_proxy")
                                         : envValue("HTTP_PROXY", "http_proxy")),
                            proxyError);
    if (!proxy) return fail(proxyError);

    // A session per hop, for the proxy that the variables name for it and no
    // other (never one of WinHTTP's own choosing).
    std::wstring proxyHost = toWide(proxy->url.hostPort());
    Internet session(proxy->setting.empty()
                         ? WinHttpOpen(L"korvane", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                         : WinHttpOpen(L"korvane", WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                       proxyHost.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return fail("the http client could not start");
    Internet connection(WinHttpConnect(session.get(), toWide(target.host).c_str(), target.port, 0));
    if (!connection) return fail("the http client could not start");
    Internet req(WinHttpOpenRequest(connection.get(), post ? L"POST" : L"GET",
                                    target.target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0));
    if (!req) return fail("the http client could not start");
    HINTERNET h = req.get();
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD noCookies = WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies);
    // The user's Windows logon is never offered to a server or proxy.
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(h, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    Secure secure;
    WinHttpSetStatusCallback(h, onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

    std::wstring headers;
    for (const auto& [name, value] : request.headers) {
      std::string key = asciiLower(name);
      if (key == "authorization" && !target.sameOrigin(*first)) continue;
      if (key == "content-type" && !post) continue;
      headers += toWide(name + ": " + value) + L"\r\n";
    }

    // Sent once more, with the proxy's credentials, when the proxy asks for them.
    bool sent = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
      setTimeLimits(h, deadline);
      void* body = post && !request.body.empty() ? const_cast<char*>(request.body.data()) : nullptr;
      DWORD length = post ? static_cast<DWORD>(request.body.size()) : 0;
      sent =
          WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                             static_cast<DWORD>(headers.size()), body, length, length,
                             reinterpret_cast<DWORD_PTR>(&secure)) &&
          WinHttpReceiveResponse(h, nullptr);
      if (!sent) break;
      auto status = queryNumber(h, WINHTTP_QUERY_STATUS_CODE);
      if (attempt > 0 || status != 407 || proxy->url.user.empty()) break;
      WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                            toWide(proxy->url.user).c_str(), toWide(proxy->url.password).c_str(),
                            nullptr);
    }
    if (!sent) {
      DWORD code = GetLastError();
      if (Clock::now() >= deadline) return timedOut();
      return fail(describeFailure({code, target, *proxy, secure.failure, request.timeLimit}));
    }

    int status = static_cast<int>(queryNumber(h, WINHTTP_QUERY_STATUS_CODE).value_or(0));
    auto location = queryText(h, WINHTTP_QUERY_LOCATION);
    if (isRedirectStatus(status) && location) {
      if (redirects == kMaxRedirects)
        return fail("the service redirected more than " + std::to_string(kMaxRedirects) +
                       " times");
      std::string next = resolveLocation(url, fromWide(*location));
      auto nextUrl = parseUrl(next);
      if (!nextUrl) {
        if (next.find("://") != std::string::npos && !next.starts_with("http://") &&
            !next.starts_with("https://"))
          return fail("the service redirected to an address that is not http or https");
        return fail("the service redirected to an invalid address");
      }
      if (!nextUrl->web())
        return fail("the service redirected to an address that is not http or https");
      url = next;
      target = *nextUrl;
      if (status == 303) post = false;
      continue;
    }

    HttpResponse response{status, {}, true};
    const auto announced = queryNumber(h, WINHTTP_QUERY_CONTENT_LENGTH);
    std::uint64_t received = 0;
    char buffer[16384];
    for (;;) {
      if (Clock::now() >= deadline) {
        response.complete = false;
        break;
      }
      setTimeLimits(h, deadline);
      DWORD got = 0;
      if (!WinHttpReadData(h, buffer, sizeof buffer, &got)) {
        response.complete = false;
        break;
      }
      if (got == 0) {
        if (announced && received < *announced) response.complete = false;
        break;
      }
      received += got;
      size_t room = bodyLimit - response.body.size();
      if (got > room) {
        response.body.append(buffer, room);
        response.complete = false;
        break;
      }
      response.body.append(buffer, got);
    }
    return response;
  }
}
