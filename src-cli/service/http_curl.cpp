// One HTTP hop on libcurl. libcurl follows no redirect itself: http.cpp does,
// one hop at a time, so that each hop gets its own proxy choice, the
// Authorization header is matched against the first URL's origin there, and
// the one deadline spans every hop.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <system_error>

#include "os/environment.h"
#include "service/http.h"

namespace korvane {

namespace {

using Clock = std::chrono::steady_clock;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the exchanges of the process share: open connections, name lookups and
// TLS sessions. The report at a run's end then goes out on the connection that
// the ticket was asked on when the service kept it open, without a new TCP and
// TLS handshake. libcurl itself checks a kept connection before it reuses one,
// for the same host, port, proxy and TLS settings only, and makes a new one
// when the service has closed it.
std::mutex shareMutex;
CURLSH* share = nullptr;  // made by the first exchange
std::mutex shareLocks[CURL_LOCK_DATA_LAST];

CURLSH* sharedState() {
  std::lock_guard<std::mutex> guard(shareMutex);
  if (share) return share;
  share = curl_share_init();
  if (!share) return share;
  curl_share_setopt(
      share, CURLSHOPT_LOCKFUNC,
      +[](CURL*, curl_lock_data data, curl_lock_access, void*) { shareLocks[data].lock(); });
  curl_share_setopt(
      share, CURLSHOPT_UNLOCKFUNC,
      +[](CURL*, curl_lock_data data, void*) { shareLocks[data].unlock(); });
  for (curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    curl_share_setopt(share, CURLSHOPT_SHARE, data);
  }
  return share;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && asciiLower(text.substr(0, prefix.size())) == prefix;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

// host:port of a proxy setting, which may lack a scheme and may hold a password
// that must not be shown.
std::string proxyName(const std::string& proxy) {
  std::string url = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto o = httpOriginOf(url);
  return o ? o->hostPort() : "the proxy";
}

// Whether a proxy setting holds a user name (with or without a password).
bool proxyHasCredentials(const std::string& proxy) {
  std::string url = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  return !urlPart(u.get(), CURLUPART_USER, 0).empty();
}

// What the hop brought back, filled by the header and body callbacks.
struct Answer {
  std::size_t bodyLimit = 0;
  int status = 0;
  bool headersDone = false;
  bool hasLocation = false;
  bool cut = false;
  std::string body;
  bool redirecting() const { return headersDone && hasLocation && isRedirectStatus(status); }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new header block (after 1xx answers).
    answer->status = 0;
    answer->headersDone = false;
    answer->hasLocation = false;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = line.substr(space + 1);
      std::from_chars(code.data(), code.data() + code.size(), answer->status);
    }
  } else if (line == "\r\n" || line == "\n") {
    if (answer->status >= 200) answer->headersDone = true;
  } else if (startsWithNoCase(line, "location:")) {
    answer->hasLocation = true;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  size_t len = size * count;
  // A redirect's body is never read: stopping here saves the time it takes.
  if (answer->redirecting()) return 0;
  size_t room = answer->bodyLimit - answer->body.size();
  if (len > room) {
    answer->body.append(data, room);
    answer->cut = true;
    return 0;
  }
  answer->body.append(data, len);
  return len;
}

std::string errnoText(long err) {
  if (err == 0) return "connection failed";
  std::string text = std::generic_category().message(static_cast<int>(err));
  if (!text.empty()) text[0] = asciiLower(text[0]);
  return text;
}

struct FailureContext {
  CURLcode code;
  const HttpOrigin& target;
  const std::string& proxy;
  const std::string& certFile;
  const char* detail;  // libcurl's error buffer
  long osErrno;
  long connectCode;  // the proxy's answer to CONNECT, 0 when none
  std::chrono::milliseconds limit;
};

std::string describeFailure(const FailureContext& f) {
  std::string detail = f.detail;
  // The handshake with an https:// proxy, before any CONNECT was answered.
  if (asciiLower(f.proxy).starts_with("https://") && f.connectCode == 0 &&
      (f.code == CURLE_SSL_CONNECT_ERROR || f.code == CURLE_PROXY))
    return "the secure connection to the proxy " + proxyName(f.proxy) + " failed";
  if (!f.proxy.empty() && f.connectCode == 407)
    return proxyRefusedCredentials(proxyHasCredentials(f.proxy));
  if (!f.proxy.empty() && f.connectCode >= 300)
    return "the proxy " + proxyName(f.proxy) + " refused to connect to " + f.target.hostPort() +
           " (status " + std::to_string(f.connectCode) + ")";
  switch (f.code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "the service did not answer within " + limitText(f.limit);
    case CURLE_COULDNT_RESOLVE_HOST:
      return "cannot reach the service: the host name " + f.target.host + " is not known";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "cannot reach the proxy " + proxyName(f.proxy) + ": its host name is not known";
    case CURLE_COULDNT_CONNECT:
      if (!f.proxy.empty())
        return "cannot reach the proxy " + proxyName(f.proxy) + ": " + errnoText(f.osErrno);
      return "cannot reach the service at " + f.target.hostPort() + ": " + errnoText(f.osErrno);
    case CURLE_PEER_FAILED_VERIFICATION: {
      if (detail.find("subject name") != std::string::npos ||
          detail.find("host name") != std::string::npos)
        return "the service's certificate is not valid for " + f.target.host;
      constexpr std::string_view problem = "SSL certificate problem: ";
      if (detail.starts_with(problem))
        return "the service's certificate is not trusted: " + detail.substr(problem.size());
      return "the service's certificate is not trusted";
    }
    case CURLE_SSL_CACERT_BADFILE:
      return "cannot read the certificate bundle " + f.certFile;
    case CURLE_SSL_CONNECT_ERROR:
      return "the secure connection to the service failed";
    case CURLE_GOT_NOTHING:
      return "the service closed the connection without answering";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "the connection to the service broke";
    case CURLE_WEIRD_SERVER_REPLY:
      return "the service's answer is not http";
    default:
      return "the request to the service failed: " + asciiLower(curl_easy_strerror(f.code));
  }
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<HttpOrigin> httpOriginOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  HttpOrigin o{asciiLower(urlPart(u.get(), CURLUPART_SCHEME, 0)),
               asciiLower(urlPart(u.get(), CURLUPART_HOST, 0)),
               urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (o.host.empty()) return std::nullopt;
  return o;
}

void closeKeptConnections() {
  std::lock_guard<std::mutex> guard(shareMutex);
  if (share && curl_share_cleanup(share) == CURLSHE_OK) share = nullptr;
}

Result<HttpHopAnswer> sendHttpHop(const HttpHop& hop) {
  initCurlOnce();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return fail("the http client could not start");
  CURL* c = curl.get();
  const std::string certFile = environmentValue("SSL_CERT_FILE");
  // At least a millisecond: a limit of 0 would mean none.
  auto remaining = std::max<long long>(
      1,
      std::chrono::duration_cast<std::chrono::milliseconds>(hop.deadline - Clock::now()).count());

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  bool hasContentType = false;
  for (const auto& [name, value] : hop.headers) {
    if (asciiLower(name) == "content-type") hasContentType = true;
    // "Name;" is how libcurl is told to send a header with an empty value.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would add a form Content-Type to a POST and an Expect header to
  // a larger body; neither is wanted.
  if (!hasContentType) addHeader("Content-Type:");
  addHeader("Expect:");

  Answer answer;
  answer.bodyLimit = hop.bodyLimit;
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (CURLSH* shared = sharedState()) curl_easy_setopt(c, CURLOPT_SHARE, shared);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
  // An empty proxy text turns off libcurl's own reading of the variables;
  // NO_PROXY has been applied already, by the rules both transports share.
  curl_easy_setopt(c, CURLOPT_PROXY, hop.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!certFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, certFile.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, certFile.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (hop.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);

  CURLcode code = curl_easy_perform(c);

  if (answer.redirecting()) {
    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    return HttpHopAnswer{{answer.status, {}, true}, std::string(next ? next : "")};
  }
  if (answer.headersDone && answer.status == 407 && !hop.proxy.empty())
    return fail(proxyRefusedCredentials(proxyHasCredentials(hop.proxy)));
  if (answer.headersDone)
    return HttpHopAnswer{{answer.status, std::move(answer.body), code == CURLE_OK && !answer.cut},
                         {}};
  long osErrno = 0;
  long connectCode = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  return fail(describeFailure(
      {code, hop.target, hop.proxy, certFile, detail, osErrno, connectCode, hop.timeLimit}));
}

}  // namespace korvane
