// One HTTP exchange: a POST with its own headers and body, sent with a single
// total time limit, redirects followed, through the proxy that the environment
// names. The rules of the exchange (redirects, the deadline, where the
// Authorization header goes, the header checks) are here, once; each hop, one
// request and its answer, is the platform's: http_curl.cpp (POSIX) or
// http_winhttp.cpp (Windows). Callers take an HttpTransport so that tests can
// put a fake in its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/text.h"

namespace korvane {

// The most response body bytes that are kept. A longer body is cut there and
// reported as not read completely.
inline constexpr std::size_t kMaxResponseBody = 1 << 20;

// A POST request. The transport adds only the headers that HTTP itself needs
// (host, content length and the like); a request without a Content-Type header
// goes out without one.
struct HttpRequest {
  std::string url;  // absolute http or https URL
  // Header names and values; neither may hold a control character other than tab.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // One limit for the whole exchange: connecting, every redirect, sending,
  // receiving and reading the body.
  std::chrono::milliseconds timeLimit{10000};
  // At most this many body bytes are kept (never more than kMaxResponseBody).
  std::size_t bodyLimit = kMaxResponseBody;
};

// The final answer after any redirects.
struct HttpResponse {
  int status = 0;
  std::string body;  // at most the request's bodyLimit bytes
  // False when the body was cut off: by the size bound, the time limit, or a
  // connection that closed before the announced end.
  bool complete = true;
};

// Either a response or, when none was obtained, a short lower-case error text
// fit for a user-facing failure line ("cannot reach the service at
// 127.0.0.1:9: connection refused", "the service did not answer within 10 s").
using HttpResult = Result<HttpResponse>;

using HttpTransport = std::function<HttpResult(const HttpRequest&)>;

// Sends the request and returns the final response:
// - redirects (301, 302, 303, 307 and 308 with a Location) are followed to
//   http and https addresses only, at most 10 of them, within the same time
//   limit; 303 turns the request into a GET without body, the others repeat
//   the POST. The Authorization header goes only to the scheme, host and port
//   of the first URL;
// - each hop goes through the proxy that HTTPS_PROXY (https URLs) or
//   HTTP_PROXY (http URLs) names, upper case first, then lower case, unless
//   NO_PROXY (or no_proxy) exempts its host (proxySettingFor); no other
//   variable picks a proxy. Credentials in the proxy URL are percent-decoded
//   and sent when the proxy asks; a proxy that still answers 407 ends the
//   exchange with proxyRefusedCredentials. An https:// proxy is reached over
//   TLS on POSIX and refused on Windows, where WinHTTP has no TLS to a proxy,
//   as are SOCKS proxies. On Windows, when none of these variables is set,
//   the system's proxy settings (and its auto-configuration script) choose,
//   except for loopback hosts, and a proxy that asks for Negotiate or NTLM
//   without credentials in the setting gets the user's Windows logon;
// - certificates are verified against the system's trust store, and also
//   against the bundle named by SSL_CERT_FILE when that is set (POSIX only:
//   on Windows WinHTTP cannot check a bundle before the request has gone
//   out, so the store alone is used; see http_winhttp.cpp).
// Connections that the service keeps open are kept for the next exchange.
// Safe to call from several threads at once.
HttpResult sendHttp(const HttpRequest& request);

// Closes the connections kept for later exchanges, so that the next one opens
// its own. Not while another exchange is under way.
void closeKeptConnections();

// The platform's half, which sendHttp drives.

// Scheme and host (both in ASCII lower case) and port (the scheme's own when
// the URL names none) of a URL: what decides where the Authorization header
// may go.
struct HttpOrigin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const HttpOrigin&) const = default;
  bool web() const { return scheme == "http" || scheme == "https"; }
  std::string hostPort() const { return host + ":" + port; }
};

// The origin of an absolute URL; nothing when the text is not one the
// platform can take apart or names no host.
std::optional<HttpOrigin> httpOriginOf(const std::string& url);

// One request to one address, no redirect followed.
struct HttpHop {
  std::string url;  // absolute, http or https
  HttpOrigin target;
  bool post = true;  // a POST with the body; otherwise a GET without one
  // What goes out: the request's headers as the exchange's rules leave them.
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;
  std::string proxy;  // the proxy setting for this hop (proxySettingFor); empty: none
  std::chrono::steady_clock::time_point deadline;  // of the whole exchange
  std::chrono::milliseconds timeLimit{0};          // the exchange's, for error texts
  std::size_t bodyLimit = kMaxResponseBody;
};

// What one hop brought back.
struct HttpHopAnswer {
  HttpResponse response;
  // A redirect status with a Location: the absolute address it names (empty
  // when it cannot be resolved), and the body is not read.
  std::optional<std::string> redirect;
};

// Sends one hop and reads its answer; an error text as for HttpResult,
// including a proxy that refused the credentials (proxyRefusedCredentials).
Result<HttpHopAnswer> sendHttpHop(const HttpHop& hop);

// Whether a header name or value holds no control character but tab.
bool validHeaderText(std::string_view s);

// Whether the status is a redirect that is followed (when it has a Location).
bool isRedirectStatus(int status);

// A time limit as a user reads it: "10 s", "1.5 s".
std::string limitText(std::chrono::milliseconds limit);

// The proxy setting for one hop to host over http or https: HTTPS_PROXY (https)
// or HTTP_PROXY (http), upper case first, then lower case; empty when neither
// is set or when NO_PROXY (or no_proxy) exempts the host.
std::string proxySettingFor(bool https, const std::string& host);

// Whether a NO_PROXY list exempts a host (a name, an IPv4 address or a
// bracketed IPv6 address): "*" exempts every host; otherwise a comma-separated
// list of names, each matching itself and every name below it (a leading dot
// changes nothing), and of IPv4 addresses, alone or as address/prefix-length
// ranges. Letter case is ignored.
bool exemptFromProxy(const std::string& host, const std::string& noProxy);

// Text with every %XX escape turned into its byte; a "%" not followed by two
// hex digits stays as it is.
std::string percentDecoded(std::string_view text);

// The error for a proxy that answered 407: credentialsGiven tells whether the
// proxy setting held any.
std::string proxyRefusedCredentials(bool credentialsGiven);

}  // namespace korvane
