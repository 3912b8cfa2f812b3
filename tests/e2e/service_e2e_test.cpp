// The service client with the real HTTP transport against the sandbox's
// service, proxy and HTTPS listeners.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "sandbox.h"
#include "scoped_env.h"
#include "service/service_client.h"
#include "test_support.h"

namespace korvane {

using namespace std::chrono_literals;

namespace {

// A loopback port that nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::vector<std::string> headerNames(const nlohmann::json& request) {
  std::vector<std::string> names;
  for (const auto& h : request.at("headers")) names.push_back(h.at(0));
  return names;
}

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kServiceVariables)
      cleared_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    clearServiceRequests();
    closeKeptConnections();
  }

  const SandboxInfo& sb() { return sandbox(); }

  // What the proxy logged after the first `from` bytes, waiting briefly for
  // `text` to show up there.
  std::string proxyLogAfter(std::size_t from, const std::string& text) {
    std::string tail;
    for (int i = 0; i < 40; ++i) {
      std::string log = readFile(sb().proxyLog);
      tail = log.size() > from ? log.substr(from) : "";
      if (text.empty() || tail.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    return tail;
  }

  HttpResult post(const std::string& url, std::chrono::milliseconds limit) {
    HttpRequest r;
    r.url = url;
    r.headers = {{"Authorization", "Bearer tok"}};
    r.timeLimit = limit;
    return sendHttp(r);
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

TEST_F(ServiceE2E, TicketOverHttpCarriesOnlyAuthorization) {
  ScopedEnv url("KORVANE_API_URL", sb().httpUrl + "/");
  Result<TicketAnswer> r = requestTicket("tok-123");
  ASSERT_EQ(errorOf(r), "");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->ticket.Ticket, "tk-sandbox");
  EXPECT_EQ(r->ticket.Host, "127.0.0.1");
  EXPECT_EQ(r->ticket.SSHPort, sb().sshPort);
  EXPECT_DOUBLE_EQ(r->ticket.UserBalance, 12.4);

  auto requests = serviceRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/api/gpu/request-ticket");
  EXPECT_EQ(requests[0]["body_b64"], "");
  EXPECT_EQ(requestHeader(requests[0], "Authorization"), "Bearer tok-123");
  // Host, Accept and Content-Length come from the HTTP client; nothing else.
  EXPECT_EQ(headerNames(requests[0]),
            (std::vector<std::string>{"Host", "Accept", "Authorization", "Content-Length"}));
}

TEST_F(ServiceE2E, TelemetryBodyAndHeaders) {
  ScopedEnv url("KORVANE_API_URL", sb().httpUrl);
  setCommandLine({"korvane", "train.py", "--epochs", "3"});
  sendTelemetry("tok-123", 6, "Success: train.py", "INFO");
  setCommandLine({});
  auto requests = serviceRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/gpu/telemetry");
  EXPECT_EQ(requestHeader(requests[0], "Authorization"), "Bearer tok-123");
  EXPECT_EQ(requestHeader(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(requestHeader(requests[0], "Expect"), std::nullopt);
  std::string body = R"({"level":"INFO","step":6,"message":"Success: train.py",)"
                     R"("command":"korvane train.py --epochs 3"})";
  EXPECT_EQ(requestBody(requests[0]), body);
}

TEST_F(ServiceE2E, HttpsTrustsOnlyKnownIssuersAndMatchingNames) {
  {
    ScopedEnv url("KORVANE_API_URL", sb().httpsUrl);
    Result<TicketAnswer> r = requestTicket("tok");
    EXPECT_EQ(errorOf(r),
              "the service's certificate is not trusted: unable to get local issuer certificate");
    EXPECT_TRUE(serviceRequests().empty());
  }
  ScopedEnv ca("SSL_CERT_FILE", sb().caFile);
  {
    ScopedEnv url("KORVANE_API_URL", sb().httpsUrl);
    Result<TicketAnswer> r = requestTicket("tok");
    EXPECT_EQ(errorOf(r), "");
    EXPECT_EQ(r->ticket.SSHPort, sb().sshPort);
  }
  {
    ScopedEnv url("KORVANE_API_URL", sb().httpsWrongUrl);
    Result<TicketAnswer> r = requestTicket("tok");
    EXPECT_EQ(errorOf(r), "the service's certificate is not valid for 127.0.0.1");
  }
  auto requests = serviceRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["listener"], "https");
}

TEST_F(ServiceE2E, ProxyChosenByScheme) {
  const std::string httpTarget = "POST " + sb().httpUrl + "/api/gpu/request-ticket";
  const std::string connectTarget = "CONNECT 127.0.0.1:" + std::to_string(sb().httpsPort);
  ScopedEnv ca("SSL_CERT_FILE", sb().caFile);
  struct Case {
    std::string label;
    std::vector<std::pair<const char*, std::string>> env;
    std::string service;
    std::string seenByProxy;  // empty: the proxy must not see the request
  } cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", sb().proxyUrl}}, sb().httpUrl, httpTarget},
      {"http_proxy", {{"http_proxy", sb().proxyUrl}}, sb().httpUrl, httpTarget},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", sb().proxyUrl}}, sb().httpsUrl, connectTarget},
      {"https_proxy without scheme",
       {{"https_proxy", "127.0.0.1:" + std::to_string(sb().proxyPort)}},
       sb().httpsUrl,
       connectTarget},
      {"HTTP_PROXY is not for https", {{"HTTP_PROXY", sb().proxyUrl}}, sb().httpsUrl, ""},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", sb().proxyUrl}}, sb().httpUrl, ""},
      {"NO_PROXY",
       {{"HTTP_PROXY", sb().proxyUrl}, {"NO_PROXY", "localhost,127.0.0.1"}},
       sb().httpUrl,
       ""},
      {"no_proxy",
       {{"HTTPS_PROXY", sb().proxyUrl}, {"no_proxy", "127.0.0.0/8"}},
       sb().httpsUrl,
       ""},
      {"ALL_PROXY is ignored", {{"ALL_PROXY", sb().proxyUrl}}, sb().httpUrl, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    ScopedEnv url("KORVANE_API_URL", c.service);
    // A kept tunnel would carry the request past the proxy's log.
    closeKeptConnections();
    std::size_t logged = readFile(sb().proxyLog).size();
    Result<TicketAnswer> r = requestTicket("tok");
    EXPECT_EQ(errorOf(r), "") << c.label;
    EXPECT_EQ(r->ticket.SSHPort, sb().sshPort) << c.label;
    std::string seen = proxyLogAfter(logged, c.seenByProxy);
    if (c.seenByProxy.empty()) {
      EXPECT_EQ(seen.find("Request"), std::string::npos) << c.label << "\n" << seen;
    } else {
      EXPECT_NE(seen.find(c.seenByProxy), std::string::npos) << c.label << "\n" << seen;
    }
  }
}

TEST_F(ServiceE2E, UnreachableServiceOrProxyIsAnError) {
  int port = closedPort();
  {
    ScopedEnv url("KORVANE_API_URL", "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(errorOf(requestTicket("tok")), "cannot reach the service at 127.0.0.1:" +
                                                 std::to_string(port) + ": connection refused");
  }
  ScopedEnv url("KORVANE_API_URL", sb().httpUrl);
  ScopedEnv proxy("HTTP_PROXY", "http://user:secret@127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(errorOf(requestTicket("tok")),
            "cannot reach the proxy 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

TEST_F(ServiceE2E, RedirectsKeepTheTokenOnlyForTheSameOrigin) {
  ScopedEnv ca("SSL_CERT_FILE", sb().caFile);
  const std::string path = "/api/gpu/request-ticket";
  struct Case {
    nlohmann::json scenario;
    std::string listener;
    bool authorized;
  } cases[] = {
      {{{"redirect", path}}, "http", true},
      {{{"redirect", sb().httpUrl + path}, {"status", 301}}, "http", true},
      {{{"redirect", sb().http2Url + path}, {"status", 307}}, "http2", false},
      {{{"redirect", "http://localhost:" + std::to_string(sb().httpPort) + path}}, "http", false},
      {{{"redirect", sb().httpsUrl + path}, {"status", 308}}, "https", false},
  };
  for (const auto& c : cases) {
    clearServiceRequests();
    setScenario("hop", c.scenario);
    ScopedEnv url("KORVANE_API_URL", sb().httpUrl + "/s/hop");
    Result<TicketAnswer> r = requestTicket("tok-123");
    EXPECT_EQ(errorOf(r), "") << c.scenario;
    EXPECT_EQ(r->ticket.SSHPort, sb().sshPort) << c.scenario;
    auto requests = serviceRequests();
    ASSERT_EQ(requests.size(), 2u) << c.scenario;
    EXPECT_EQ(requestHeader(requests[0], "Authorization"), "Bearer tok-123");
    EXPECT_EQ(requests[1]["listener"], c.listener) << c.scenario;
    EXPECT_EQ(requests[1]["method"], "POST") << c.scenario;
    EXPECT_EQ(requestHeader(requests[1], "Authorization").has_value(), c.authorized) << c.scenario;
  }
}

TEST_F(ServiceE2E, TelemetrySurvivesARedirectThatKeepsTheMethod) {
  setScenario("moved", {{"redirect", "/api/gpu/telemetry"}, {"status", 308}});
  ScopedEnv url("KORVANE_API_URL", sb().httpUrl + "/s/moved");
  sendTelemetry("tok", 6, "m", "INFO");
  auto requests = serviceRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/api/gpu/telemetry");
  EXPECT_EQ(requestHeader(requests[1], "Content-Type"), "application/json");
  EXPECT_EQ(requests[1]["body_b64"], requests[0]["body_b64"]);
  EXPECT_NE(requests[1]["body_b64"], "");
}

TEST_F(ServiceE2E, RedirectLoopAndForeignSchemeEndInErrors) {
  setScenario("loop", {{"redirect", "/s/loop/again"}});
  setScenario("ftp", {{"redirect", "ftp://127.0.0.1/ticket"}});
  {
    ScopedEnv url("KORVANE_API_URL", sb().httpUrl + "/s/loop");
    Result<TicketAnswer> r = requestTicket("tok");
    EXPECT_EQ(errorOf(r), "the service redirected more than 10 times");
    EXPECT_EQ(serviceRequests().size(), 11u);
  }
  ScopedEnv url("KORVANE_API_URL", sb().httpUrl + "/s/ftp");
  EXPECT_EQ(errorOf(requestTicket("tok")),
            "the service redirected to an address that is not http or https");
}

TEST_F(ServiceE2E, TimeLimitCoversWaitingAndRedirects) {
  setScenario("slow", {{"delay_ms", 5000}});
  setScenario("silent", {{"never_answer", true}});
  setScenario("to-slow", {{"redirect", "/s/slow/x"}});
  for (const char* name : {"slow", "silent", "to-slow"}) {
    auto start = std::chrono::steady_clock::now();
    HttpResult r = post(sb().httpUrl + "/s/" + name + "/x", 1500ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.ok()) << name;
    EXPECT_EQ(errorOf(r), "the service did not answer within 1.5 s") << name;
    EXPECT_LT(took, 4s) << name;
  }
}

TEST_F(ServiceE2E, CutOrHugeBodiesGiveAnEmptyTicket) {
  setScenario("cut", {{"body", R"({"host":"10.0.0.7","ssh_port":22)"}, {"content_length", 200}});
  setScenario("huge", {{"huge_bytes", 64 << 20}});
  for (const char* name : {"cut", "huge"}) {
    HttpResult raw = post(sb().httpUrl + "/s/" + std::string(name) + "/x", 10s);
    ASSERT_TRUE(raw.ok()) << name << ": " << errorOf(raw);
    EXPECT_EQ(raw->status, 200) << name;
    EXPECT_FALSE(raw->complete) << name;
    EXPECT_LE(raw->body.size(), kMaxResponseBody) << name;

    ScopedEnv url("KORVANE_API_URL", sb().httpUrl + "/s/" + name);
    Result<TicketAnswer> r = requestTicket("tok");
    EXPECT_EQ(errorOf(r), "") << name;
    EXPECT_EQ(r->ticket.Host, "") << name;
    EXPECT_EQ(r->ticket.SSHPort, 0) << name;
  }
  HttpResult huge = post(sb().httpUrl + "/s/huge/x", 10s);
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(huge->body.size(), kMaxResponseBody);
}

TEST_F(ServiceE2E, ErrorStatusStillGivesTheTicket) {
  setScenario("busy", {{"status", 503},
                       {"body", R"({"host":"127.0.0.1","ssh_port":2222,"error":"no GPU free"})"}});
  ScopedEnv url("KORVANE_API_URL", sb().httpUrl + "/s/busy");
  Result<TicketAnswer> r = requestTicket("tok");
  EXPECT_EQ(errorOf(r), "");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->serviceMessage, "no GPU free");
  EXPECT_EQ(r->ticket.Host, "127.0.0.1");
  EXPECT_EQ(r->ticket.SSHPort, 2222);
}

}  // namespace

}  // namespace korvane
