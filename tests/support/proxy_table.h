// One table of proxy cases that both HTTP transports must pass alike: libcurl
// in the POSIX build, WinHTTP under Wine. Each case sets the proxy variables,
// sends a POST to the sandbox's service and checks the outcome and which
// proxy, if any, saw the request.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sandbox_state.h"
#include "scoped_env.h"
#include "service/http.h"
#include "test_support.h"

namespace korvane {

namespace proxy_table {

// Every byte but the unreserved ones as %XX, as a user writes credentials into
// a proxy URL.
inline std::string percentEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

enum class Seen { Nobody, Proxy, AuthProxy };

struct Case {
  std::string label;
  std::vector<std::pair<const char*, std::string>> env;
  std::string url;
  std::string error;  // empty: a response with status 200 is expected
  Seen seen = Seen::Nobody;
};

// The service is reached at its second address (127.0.0.2), not the proxies'
// own host, and over https as "localhost".
inline std::vector<Case> cases(const SandboxInfo& sb) {
  const std::string loopback = "127.0.0.1:";
  const std::string open = sb.proxyUrl;
  const std::string auth = loopback + std::to_string(sb.proxyAuthPort);
  const std::string user = percentEncoded(sb.proxyAuthUser);
  const std::string good =
      "http://" + user + ":" + percentEncoded(sb.proxyAuthPassword) + "@" + auth;
  const std::string bad = "http://" + user + ":wrong@" + auth;
  const std::string service = sb.http2Url;
  const std::string httpsService = "https://localhost:" + std::to_string(sb.httpsPort);
  const std::string ticket = "/api/gpu/request-ticket";
  const std::string refused = "the proxy refused the credentials";
  return {
      {"HTTP_PROXY", {{"HTTP_PROXY", open}}, service + ticket, "", Seen::Proxy},
      {"http_proxy without scheme",
       {{"http_proxy", loopback + std::to_string(sb.proxyPort)}},
       service + ticket,
       "",
       Seen::Proxy},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", open}}, service + ticket, "", Seen::Nobody},
      {"NO_PROXY names the host",
       {{"HTTP_PROXY", open}, {"NO_PROXY", "localhost, 127.0.0.2"}},
       service + ticket,
       "",
       Seen::Nobody},
      {"no_proxy range",
       {{"HTTP_PROXY", open}, {"no_proxy", "127.0.0.0/8"}},
       service + ticket,
       "",
       Seen::Nobody},
      {"NO_PROXY names other hosts",
       {{"HTTP_PROXY", open}, {"NO_PROXY", "127.0.0.20,.example.com"}},
       service + ticket,
       "",
       Seen::Proxy},
      {"ALL_PROXY is ignored", {{"ALL_PROXY", open}}, service + ticket, "", Seen::Nobody},
      {"percent-encoded credentials",
       {{"HTTP_PROXY", good}},
       service + ticket,
       "",
       Seen::AuthProxy},
      {"no credentials",
       {{"HTTP_PROXY", "http://" + auth}},
       service + ticket,
       refused + ": the proxy setting holds none",
       Seen::Nobody},
      {"wrong credentials", {{"HTTP_PROXY", bad}}, service + ticket, refused, Seen::Nobody},
      {"wrong credentials for a tunnel",
       {{"HTTPS_PROXY", bad}},
       httpsService + ticket,
       refused,
       Seen::Nobody},
      {"no credentials for a tunnel",
       {{"HTTPS_PROXY", "http://" + auth}},
       httpsService + ticket,
       refused + ": the proxy setting holds none",
       Seen::Nobody},
      // libcurl speaks TLS to an https:// proxy, which this plain proxy
      // cannot answer (WinHTTP, which has no TLS to a proxy, refuses it).
      {"https proxy",
       {{"HTTPS_PROXY", "https://" + auth}},
       httpsService + ticket,
       "the secure connection to the proxy " + auth + " failed",
       Seen::Nobody},
  };
}

// The error a transport gives in place of the table's, by case label, where
// it cannot do what the table asks.
using Differences = std::vector<std::pair<std::string, std::string>>;

// Runs every case with the variables the table does not set cleared.
inline void run(const SandboxInfo& sb, const Differences& differences = {}) {
  const char* const steering[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                  "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};
  for (const Case& c : cases(sb)) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : steering) env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    // Each case opens its own connection, which the proxy's log then shows.
    closeKeptConnections();
    const size_t proxyBefore = readFile(sb.proxyLog).size();
    const size_t authBefore = readFile(sb.proxyAuthLog).size();
    HttpRequest request;
    request.url = c.url;
    request.headers = {{"Authorization", "Bearer tok"}};
    HttpResult r = sendHttp(request);
    std::string error = c.error;
    for (const auto& [label, instead] : differences) {
      if (label == c.label) error = instead;
    }
    if (error.empty()) {
      ASSERT_TRUE(r.ok()) << c.label << ": " << errorOf(r);
      EXPECT_EQ(r->status, 200) << c.label;
    } else {
      EXPECT_EQ(errorOf(r), error) << c.label;
    }
    // The open proxy logs a "Request" line for each request it forwards (and
    // other lines, a little after it has answered, for every connection).
    bool viaProxy = false;
    for (int i = 0; i < 40 && !viaProxy; ++i) {
      viaProxy = readFile(sb.proxyLog).find("Request", proxyBefore) != std::string::npos;
      if (c.seen != Seen::Proxy) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(viaProxy, c.seen == Seen::Proxy) << c.label;
    EXPECT_EQ(readFile(sb.proxyAuthLog).size() > authBefore, c.seen == Seen::AuthProxy) << c.label;
  }
}

}  // namespace proxy_table

}  // namespace korvane
