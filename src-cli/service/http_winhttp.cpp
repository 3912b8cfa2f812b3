// One HTTP hop on WinHTTP, so that the Windows build needs no libcurl. As on
// POSIX, WinHTTP follows no redirect itself: http.cpp does, one hop at a time,
// so that each hop gets its own proxy choice from the same variables, the
// Authorization header is matched against the first URL's origin there, and
// one deadline spans every hop. WinHTTP runs
// asynchronously: each of its steps (resolving, connecting, the secure
// handshake, sending, waiting for the headers, each read of the body) is waited
// for no longer than what is left of the deadline, and the request is closed
// when that runs out, so no step gets a limit of its own on top of the others.
//
// Certificates are verified by WinHTTP against the Windows certificate store.
// A bundle named by SSL_CERT_FILE is not used: WinHTTP offers no way to check a
// server against other roots before the request (and its Authorization
// header) has gone out, so such a root has to be in the store instead.
//
// The proxy: the one the variables name; when none of them is set, the
// system's (its fixed proxy and bypass list, or its auto-configuration
// script, found by address or by detection), as browsers use it, but never
// for a loopback address. A proxy that asks for Windows logon (Negotiate or
// NTLM) gets the user's logon when the setting holds no credentials; the
// service itself is never offered it. Proxies reached over TLS and SOCKS
// proxies are not supported: WinHTTP speaks plain HTTP to a proxy only.
//
// One WinHTTP session per proxy setting lives as long as the process, so
// that a connection the service keeps open serves the next exchange (the
// report after the run reuses the ticket's).
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "os/environment.h"
#include "os/wide_win32.h"
#include "service/http.h"

namespace korvane {

namespace {

using Clock = std::chrono::steady_clock;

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
  // An IPv6 address in brackets, as a URL and a proxy setting write it.
  std::string hostPort() const {
    bool v6 = host.find(':') != std::string::npos && !host.starts_with('[');
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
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

// A path with its "." and ".." segments taken out, as a URL resolves them.
std::string withoutDotSegments(const std::string& path) {
  std::vector<std::string> kept;
  size_t at = 1;  // after the leading "/"
  while (at <= path.size()) {
    size_t end = std::min(path.find('/', at), path.size());
    std::string segment = path.substr(at, end - at);
    bool last = end == path.size();
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.push_back("");
    } else if (segment == ".") {
      if (last) kept.push_back("");
    } else {
      kept.push_back(segment);
    }
    at = end + 1;
  }
  return "/" + joined(kept, "/");
}

// A Location, which may be relative, resolved against the URL it came from.
std::string resolveLocation(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos &&
      location.find_first_of("/?#") > location.find("://"))
    return location;
  size_t schemeEnd = base.find("://");
  if (schemeEnd == std::string::npos) return location;
  if (location.starts_with("//")) return base.substr(0, schemeEnd + 1) + location;
  size_t pathStart = std::min(base.find_first_of("/?#", schemeEnd + 3), base.size());
  std::string origin = base.substr(0, pathStart);
  std::string path = base.substr(pathStart, base.find_first_of("?#", pathStart) - pathStart);
  if (path.empty()) path = "/";
  if (location.empty()) return origin + path;
  if (location.starts_with('?')) return origin + path + location;
  std::string tail = location.substr(location.find_first_of("?#") == std::string::npos
                                         ? location.size()
                                         : location.find_first_of("?#"));
  std::string relative = location.substr(0, location.size() - tail.size());
  std::string merged =
      relative.starts_with('/') ? relative : path.substr(0, path.rfind('/') + 1) + relative;
  return origin + withoutDotSegments(merged) + tail;
}

// The proxy for one hop, as WinHTTP takes it ("host:port"), with the
// credentials its setting may hold, percent-decoded as in any URL. A setting
// without a port means port 1080, as libcurl reads it.
struct Proxy {
  std::string setting;  // the variable's text; empty: no proxy
  Url url;
  bool hasCredentials() const { return !url.user.empty(); }
};

// The proxy's address as the setting writes it after the scheme:
// [user[:password]@]host[:port][/...], the host a name, an IPv4 address or an
// IPv6 address in brackets. Taken apart here: not every WinHTTP takes an IPv6
// address apart.
std::optional<Url> proxyAddress(const std::string& rest) {
  std::string authority = rest.substr(0, rest.find('/'));
  Url url;
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string credentials = authority.substr(0, at);
    size_t colon = credentials.find(':');
    url.user = credentials.substr(0, colon);
    if (colon != std::string::npos) url.password = credentials.substr(colon + 1);
    authority.erase(0, at + 1);
  }
  std::string port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    url.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    size_t colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return std::nullopt;
  url.host = asciiLower(url.host);
  if (!port.empty()) {
    unsigned number = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535)
      return std::nullopt;
    url.port = static_cast<INTERNET_PORT>(number);
    url.explicitPort = true;
  }
  return url;
}

Result<Proxy> parseProxy(const std::string& setting) {
  Proxy proxy{setting, {}};
  if (setting.empty()) return proxy;
  size_t schemeEnd = setting.find("://");
  std::string scheme =
      schemeEnd == std::string::npos ? "http" : asciiLower(setting.substr(0, schemeEnd));
  std::string rest = schemeEnd == std::string::npos ? setting : setting.substr(schemeEnd + 3);
  auto url = proxyAddress(rest);
  if (!url) return fail("the proxy setting " + setting + " is not a valid address");
  if (!url->explicitPort) url->port = scheme == "https" ? 443 : 1080;
  // WinHTTP speaks to a proxy in plain text only; sending the credentials and
  // the CONNECT in the clear to a proxy that expects TLS is not an option.
  if (scheme == "https")
    return fail("cannot use the proxy " + url->hostPort() +
                ": a proxy reached over https is not supported on Windows");
  if (scheme != "http")
    return fail("cannot use the proxy " + url->hostPort() + ": " + scheme +
                " proxies are not supported on Windows, only http:// ones");
  url->user = percentDecoded(url->user);
  url->password = percentDecoded(url->password);
  proxy.url = *url;
  return proxy;
}

// What the status callback reports about one request handle. The callback runs
// on WinHTTP's own threads; it only stores and signals. WinHTTP's last
// callback for the handle, once it has been closed, deletes it: a step still
// going on then (a send or read that the deadline cut short) may use its
// buffers and report until that moment, however long after the close it comes.
struct Exchange {
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // a step completed
  DWORD error = 0;                                             // 0 when it succeeded
  DWORD bytesRead = 0;                                         // what the last read delivered
  DWORD secureFailure = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* bits
  std::wstring headers;     // what is sent
  std::string body;
  char buffer[16384];  // what a read delivers
  ~Exchange() { CloseHandle(done); }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  auto* x = reinterpret_cast<Exchange*>(context);
  if (!x) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && length >= sizeof(DWORD)) x->secureFailure = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      x->error = 0;
      SetEvent(x->done);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      x->error = 0;
      x->bytesRead = length;
      SetEvent(x->done);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      x->error =
          info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      SetEvent(x->done);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete x;
      break;
    default:
      break;
  }
}

long long millisecondsLeft(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// An asynchronous request handle with its Exchange.
class AsyncRequest {
 public:
  AsyncRequest(HINTERNET connection, const wchar_t* verb, const std::wstring& target, bool https)
      : x_(new Exchange) {
    h_ = WinHttpOpenRequest(connection, verb, target.c_str(), nullptr, WINHTTP_NO_REFERER,
                            WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(x_);
    if (!h_ || !WinHttpSetOption(h_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
        WinHttpSetStatusCallback(h_, onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                     WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                                     WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      if (h_) WinHttpCloseHandle(h_);
      h_ = nullptr;
      delete x_;
      x_ = nullptr;
    }
  }
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;
  ~AsyncRequest() {
    if (h_) WinHttpCloseHandle(h_);
  }

  HINTERNET get() const { return h_; }
  Exchange& exchange() const { return *x_; }

  // Gives WinHTTP's own limits what is left of the deadline, before a step
  // starts: they then cannot run out before it, and a step of WinHTTP's that
  // is still going on when the request is closed ends by then too.
  void limitTo(Clock::time_point deadline) const {
    int ms = static_cast<int>(std::clamp<long long>(millisecondsLeft(deadline), 1, 0x7fffffff));
    WinHttpSetTimeouts(h_, ms, ms, ms, ms);
    DWORD response = static_cast<DWORD>(ms);
    WinHttpSetOption(h_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof response);
  }

  // Waits for the step just started (started: what its call returned) until
  // the deadline. Empty when it succeeded; otherwise its error, ERROR_TIMEOUT
  // when the deadline passed first.
  std::optional<DWORD> await(bool started, Clock::time_point deadline) const {
    if (!started) return GetLastError();
    DWORD ms = static_cast<DWORD>(std::clamp<long long>(millisecondsLeft(deadline), 0, 0x7ffffffe));
    if (WaitForSingleObject(x_->done, ms) != WAIT_OBJECT_0) return DWORD{ERROR_TIMEOUT};
    if (x_->error) return x_->error;
    return std::nullopt;
  }

 private:
  HINTERNET h_ = nullptr;
  Exchange* x_;
};

struct FailureContext {
  DWORD code;
  const Url& target;
  const Proxy& proxy;
  DWORD secureFailure;
  std::chrono::milliseconds limit;
};

std::string describeFailure(const FailureContext& f) {
  const bool viaProxy = !f.proxy.setting.empty();
  auto proxyName = [&] { return f.proxy.url.hostPort(); };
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
      if (viaProxy) return "cannot reach the proxy " + proxyName() + ": its host name is not known";
      return "cannot reach the service: the host name " + f.target.host + " is not known";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      if (viaProxy) return "cannot reach the proxy " + proxyName() + ": connection failed";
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

// A header's decimal number; nothing when it is not one or does not fit.
std::optional<std::uint64_t> queryNumber(HINTERNET request, DWORD what) {
  auto text = queryText(request, what);
  if (!text) return std::nullopt;
  std::string digits = fromWide(*text);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return value;
}

// The sessions, one per proxy setting ("" for none), kept until
// closeKeptConnections.
// Never destroyed: closing WinHTTP's handles while the process exits could
// wait on its threads.
std::mutex g_sessionsMu;
auto& g_sessions = *new std::map<std::string, Internet>;  // guarded by g_sessionsMu

HINTERNET sessionFor(const Proxy& proxy) {
  std::lock_guard<std::mutex> lock(g_sessionsMu);
  Internet& session = g_sessions[proxy.setting];
  if (!session) {
    std::wstring name = toWide(proxy.url.hostPort());
    session.reset(proxy.setting.empty()
                      ? WinHttpOpen(L"korvane", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                      : WinHttpOpen(L"korvane", WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  }
  return session.get();
}

// Whether any of the variables that choose a proxy is set, so that the
// system's proxy stays out of it.
bool proxyVariablesSet() {
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    if (!environmentValue(name).empty()) return true;
  }
  return false;
}

bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

// A text that WinHTTP allocated for the caller, freed with it.
struct GlobalText {
  wchar_t* text = nullptr;
  explicit GlobalText(wchar_t* owned = nullptr) : text(owned) {}
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  ~GlobalText() {
    if (text) GlobalFree(text);
  }
};

// The system's proxy for one URL, put on the request: the fixed proxy and its
// bypass list, or what the auto-configuration script answers. Nothing is
// changed when the system names none or the script cannot be had.
void useSystemProxy(HINTERNET session, HINTERNET request, const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return;
  GlobalText script(config.lpszAutoConfigUrl), fixed(config.lpszProxy),
      bypass(config.lpszProxyBypass);
  WINHTTP_PROXY_INFO info{};
  GlobalText foundProxy, foundBypass;
  if (config.fAutoDetect || script.text) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = script.text ? WINHTTP_AUTOPROXY_CONFIG_URL : WINHTTP_AUTOPROXY_AUTO_DETECT;
    if (config.fAutoDetect)
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    if (config.fAutoDetect && script.text) options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.lpszAutoConfigUrl = script.text;
    options.fAutoLogonIfChallenged = TRUE;
    if (WinHttpGetProxyForUrl(session, toWide(url).c_str(), &options, &info)) {
      foundProxy.text = info.lpszProxy;
      foundBypass.text = info.lpszProxyBypass;
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
      return;
    }
  }
  if (!fixed.text) return;
  info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  info.lpszProxy = fixed.text;
  info.lpszProxyBypass = bypass.text;
  WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
}

// Answers a proxy's 407 for the next attempt: with the setting's credentials
// in the strongest scheme the proxy offers, or, when the setting holds none,
// with the user's Windows logon where the proxy asks for Negotiate or NTLM.
// False when there is nothing to answer with.
bool answerProxy(HINTERNET request, const Proxy& proxy) {
  DWORD supported = 0, first = 0, target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target)) supported = 0;
  const DWORD logonSchemes = WINHTTP_AUTH_SCHEME_NEGOTIATE | WINHTTP_AUTH_SCHEME_NTLM;
  if (!proxy.hasCredentials()) {
    if (!(supported & logonSchemes)) return false;
    DWORD scheme = (supported & WINHTTP_AUTH_SCHEME_NEGOTIATE) ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                                                               : WINHTTP_AUTH_SCHEME_NTLM;
    DWORD low = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
    WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &low, sizeof low);
    return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr,
                                 nullptr);
  }
  DWORD scheme = WINHTTP_AUTH_SCHEME_BASIC;
  for (DWORD strongest : {DWORD{WINHTTP_AUTH_SCHEME_NEGOTIATE}, DWORD{WINHTTP_AUTH_SCHEME_NTLM},
                          DWORD{WINHTTP_AUTH_SCHEME_DIGEST}}) {
    if (supported & strongest) {
      scheme = strongest;
      break;
    }
  }
  return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme,
                               toWide(proxy.url.user).c_str(), toWide(proxy.url.password).c_str(),
                               nullptr);
}

}  // namespace

std::optional<HttpOrigin> httpOriginOf(const std::string& url) {
  auto parsed = parseUrl(url);
  if (!parsed) return std::nullopt;
  return HttpOrigin{parsed->scheme, parsed->host, std::to_string(parsed->port)};
}

void closeKeptConnections() {
  std::lock_guard<std::mutex> lock(g_sessionsMu);
  g_sessions.clear();
}

Result<HttpHopAnswer> sendHttpHop(const HttpHop& hop) {
  const auto deadline = hop.deadline;
  auto timedOut = [&] {
    return fail("the service did not answer within " + limitText(hop.timeLimit));
  };
  const auto target = parseUrl(hop.url);
  if (!target) return fail("the service redirected to an invalid address");
  const bool https = target->scheme == "https";
  auto proxy = parseProxy(hop.proxy);
  if (!proxy) return fail(proxy.error());

  HINTERNET session = sessionFor(*proxy);
  if (!session) return fail("the http client could not start");
  Internet connection(WinHttpConnect(session, toWide(target->host).c_str(), target->port, 0));
  if (!connection) return fail("the http client could not start");
  AsyncRequest req(connection.get(), hop.post ? L"POST" : L"GET", target->target, https);
  if (!req.get()) return fail("the http client could not start");
  HINTERNET h = req.get();
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD noCookies = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies);
  // The user's Windows logon is never offered to the service, and to a proxy
  // only when it asks (answerProxy).
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(h, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  const bool systemProxy =
      proxy->setting.empty() && !isLoopback(target->host) && !proxyVariablesSet();
  if (systemProxy) useSystemProxy(session, h, hop.url);

  Exchange& x = req.exchange();
  std::wstring& headers = x.headers;
  x.body = hop.post ? *hop.body : std::string();
  for (const auto& [name, value] : hop.headers) headers += toWide(name + ": " + value) + L"\r\n";

  // Sent once more, with the proxy's credentials, when the proxy asks for them.
  std::optional<DWORD> error;
  int status = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    void* body = x.body.empty() ? nullptr : x.body.data();
    DWORD length = static_cast<DWORD>(x.body.size());
    req.limitTo(deadline);
    error = req.await(
        WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                           static_cast<DWORD>(headers.size()), body, length, length,
                           reinterpret_cast<DWORD_PTR>(&x)),
        deadline);
    if (!error) {
      req.limitTo(deadline);
      error = req.await(WinHttpReceiveResponse(h, nullptr), deadline);
    }
    if (error) break;
    status = static_cast<int>(queryNumber(h, WINHTTP_QUERY_STATUS_CODE).value_or(0));
    if (attempt > 0 || status != 407 || !answerProxy(h, *proxy)) break;
  }
  if (error) {
    if (*error == ERROR_TIMEOUT || Clock::now() >= deadline) return timedOut();
    return fail(describeFailure({*error, *target, *proxy, x.secureFailure, hop.timeLimit}));
  }
  if (status == 407 && (!proxy->setting.empty() || systemProxy))
    return fail(proxyRefusedCredentials(proxy->hasCredentials()));

  auto location = queryText(h, WINHTTP_QUERY_LOCATION);
  if (isRedirectStatus(status) && location)
    return HttpHopAnswer{{status, {}, true}, resolveLocation(hop.url, fromWide(*location))};

  HttpHopAnswer answer{{status, {}, true}, {}};
  HttpResponse& response = answer.response;
  const auto announced = queryNumber(h, WINHTTP_QUERY_CONTENT_LENGTH);
  std::uint64_t received = 0;
  const char* buffer = x.buffer;
  for (;;) {
    req.limitTo(deadline);
    if (req.await(WinHttpReadData(h, x.buffer, sizeof x.buffer, nullptr), deadline)) {
      response.complete = false;
      break;
    }
    DWORD got = x.bytesRead;
    if (got == 0) {
      if (announced && received < *announced) response.complete = false;
      break;
    }
    received += got;
    size_t room = hop.bodyLimit - response.body.size();
    if (got > room) {
      response.body.append(buffer, room);
      response.complete = false;
      break;
    }
    response.body.append(buffer, got);
  }
  return answer;
}

}  // namespace korvane
