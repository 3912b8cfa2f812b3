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
#include <windows.h>

#include <shlwapi.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <memory>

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

// The proxy for one hop, as WinHTTP takes it ("host:port"), with the
// credentials its setting may hold, percent-decoded as in any URL. A setting
// without a port means port 1080, as libcurl reads it.
struct Proxy {
  std::string setting;  // the variable's text; empty: no proxy
  Url url;
  bool hasCredentials() const { return !url.user.empty(); }
};

Result<Proxy> parseProxy(const std::string& setting) {
  Proxy proxy{setting, {}};
  if (setting.empty()) return proxy;
  size_t schemeEnd = setting.find("://");
  std::string scheme =
      schemeEnd == std::string::npos ? "http" : asciiLower(setting.substr(0, schemeEnd));
  std::string rest = schemeEnd == std::string::npos ? setting : setting.substr(schemeEnd + 3);
  auto url = parseUrl("http://" + rest);
  if (!url) return fail("the proxy setting " + setting + " is not a valid address");
  if (!url->explicitPort) url->port = scheme == "https" ? 443 : 1080;
  // WinHTTP speaks to a proxy in plain text only; sending the credentials and
  // the CONNECT in the clear to a proxy that expects TLS is not an option.
  if (scheme == "https")
    return fail("cannot use the proxy " + url->hostPort() +
                ": a proxy reached over https is not supported on Windows");
  if (scheme != "http")
    return fail("cannot use the proxy " + url->hostPort() + ": only http proxies are supported");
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

std::optional<std::uint64_t> queryNumber(HINTERNET request, DWORD what) {
  auto text = queryText(request, what);
  if (!text || text->empty() ||
      !std::all_of(text->begin(), text->end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
    return std::nullopt;
  return std::stoull(fromWide(*text));
}

}  // namespace

std::optional<HttpOrigin> httpOriginOf(const std::string& url) {
  auto parsed = parseUrl(url);
  if (!parsed) return std::nullopt;
  return HttpOrigin{parsed->scheme, parsed->host, std::to_string(parsed->port)};
}

// Each exchange opens a session of its own, so nothing is kept between them.
void closeKeptConnections() {}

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

  // A session per hop, for the proxy that the variables name for it and no
  // other (never one of WinHTTP's own choosing).
  std::wstring proxyHost = toWide(proxy->url.hostPort());
  Internet session(proxy->setting.empty()
                       ? WinHttpOpen(L"korvane", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                     WINHTTP_FLAG_ASYNC)
                       : WinHttpOpen(L"korvane", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyHost.c_str(),
                                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session) return fail("the http client could not start");
  Internet connection(WinHttpConnect(session.get(), toWide(target->host).c_str(), target->port, 0));
  if (!connection) return fail("the http client could not start");
  AsyncRequest req(connection.get(), hop.post ? L"POST" : L"GET", target->target, https);
  if (!req.get()) return fail("the http client could not start");
  HINTERNET h = req.get();
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD noCookies = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies);
  // The user's Windows logon is never offered to a server or proxy.
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(h, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);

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
    if (attempt > 0 || status != 407 || !proxy->hasCredentials()) break;
    WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                          toWide(proxy->url.user).c_str(), toWide(proxy->url.password).c_str(),
                          nullptr);
  }
  if (error) {
    if (*error == ERROR_TIMEOUT || Clock::now() >= deadline) return timedOut();
    return fail(describeFailure({*error, *target, *proxy, x.secureFailure, hop.timeLimit}));
  }
  if (status == 407 && !proxy->setting.empty())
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
