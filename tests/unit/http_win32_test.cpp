// The WinHTTP transport against the sandbox's ticket service and proxy, which
// run on the Linux side: scripts/test-win.sh starts the sandbox and names its
// state file in KORVANE_SANDBOX_STATE (a Linux path; Wine shows the Linux root
// as drive Z:). Without it these tests are skipped.
#include <winsock2.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "proxy_table.h"
#include "sandbox_state.h"
#include "scoped_env.h"
#include "service/service_client.h"
#include "test_support.h"
#include "win32_test_support.h"

namespace korvane {

namespace {

using namespace win32_test;
using namespace std::chrono_literals;

class HttpWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string state = environmentValue("KORVANE_SANDBOX_STATE");
    if (state.empty()) GTEST_SKIP() << "KORVANE_SANDBOX_STATE is not set: no sandbox to talk to";
    Result<SandboxInfo> info = sandboxFromState(state);
    ASSERT_TRUE(info) << state << ": " << info.error();
    sb_ = *info;
    for (const char* name : kServiceVariables)
      cleared_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    clearServiceLog(sb_.requestsLog);
  }

  std::vector<nlohmann::json> requests() { return readServiceRequests(sb_.requestsLog); }

  void scenario(const std::string& name, const nlohmann::json& value) {
    writeScenario(sb_.scenariosDir, name, value);
  }

  HttpResult post(const std::string& url, std::chrono::milliseconds limit = 10s) {
    HttpRequest r;
    r.url = url;
    r.headers = {{"Authorization", "Bearer tok"}};
    r.timeLimit = limit;
    return sendHttp(r);
  }

  // What the proxy logged after the first `from` bytes, waiting briefly for
  // `text` to show up there.
  std::string proxyLogAfter(size_t from, const std::string& text) {
    std::string tail;
    for (int i = 0; i < 40; ++i) {
      std::string log = readWholeFile(sb_.proxyLog, 1 << 24).value_or("");
      tail = log.size() > from ? log.substr(from) : "";
      if (text.empty() || tail.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    return tail;
  }
  size_t proxyLogSize() { return readWholeFile(sb_.proxyLog, 1 << 24).value_or("").size(); }

  SandboxInfo sb_;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

TEST_F(HttpWin32, TicketRequestReachesTheServiceAsOnPosix) {
  ScopedEnv api("KORVANE_API_URL", sb_.httpUrl + "/");
  Result<TicketAnswer> result = requestTicket("tk-123");
  ASSERT_EQ(errorOf(result), "");
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->ticket.Ticket, "tk-sandbox");
  EXPECT_EQ(result->ticket.Host, "127.0.0.1");
  EXPECT_EQ(result->ticket.SSHPort, sb_.sshPort);

  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/api/gpu/request-ticket");
  EXPECT_EQ(requestHeader(seen[0], "Authorization"), "Bearer tk-123");
  EXPECT_EQ(requestHeader(seen[0], "Content-Type"), std::nullopt);
  EXPECT_EQ(requestHeader(seen[0], "Cookie"), std::nullopt);
  EXPECT_EQ(seen[0]["body_b64"], "");
}

TEST_F(HttpWin32, RedirectsCarryTheTokenOnlyToTheFirstOrigin) {
  scenario("same", {{"redirect", "/api/gpu/request-ticket"}, {"status", 307}});
  scenario("away", {{"redirect", sb_.http2Url + "/api/gpu/request-ticket"}});
  scenario("see", {{"redirect", "/api/gpu/telemetry"}, {"status", 303}});
  scenario("ftp", {{"redirect", "ftp://127.0.0.1/x"}});
  scenario("loop", {{"redirect", "/s/loop/again"}});

  HttpResult same = post(sb_.httpUrl + "/s/same/x");
  ASSERT_TRUE(same.ok()) << errorOf(same);
  EXPECT_EQ(same->status, 200);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["method"], "POST");
  EXPECT_EQ(requestHeader(seen[1], "Authorization"), "Bearer tok");

  HttpResult away = post(sb_.httpUrl + "/s/away/x");
  ASSERT_TRUE(away.ok()) << errorOf(away);
  seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3]["listener"], "http2");
  EXPECT_EQ(requestHeader(seen[3], "Authorization"), std::nullopt);

  HttpResult see = post(sb_.httpUrl + "/s/see/x");
  ASSERT_TRUE(see.ok()) << errorOf(see);
  seen = requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[5]["method"], "GET");

  EXPECT_EQ(errorOf(post(sb_.httpUrl + "/s/ftp/x")),
            "the service redirected to an address that is not http or https");
  EXPECT_EQ(errorOf(post(sb_.httpUrl + "/s/loop/x")), "the service redirected more than 10 times");
}

// The table that the libcurl transport passes too (http_proxy_e2e_test.cpp).
// The service's second address: Wine's WinHTTP sends a proxy the request in
// the form meant for the server itself when both have the same host name.
TEST_F(HttpWin32, SharedProxyTable) {
  const std::string auth = "127.0.0.1:" + std::to_string(sb_.proxyAuthPort);
  proxy_table::Differences differences = {
      {"https proxy", "cannot use the proxy " + auth +
                          ": a proxy reached over https is not supported on Windows"}};
  // Wine's WinHTTP does not hand back a proxy's 407 to CONNECT: it goes on
  // to the handshake, which then fails. Windows gives the 407.
  if (underWine()) {
    const std::string failed = "the secure connection to the service failed";
    differences.push_back({"wrong credentials for a tunnel", failed});
    differences.push_back({"no credentials for a tunnel", failed});
  }
  proxy_table::run(sb_, differences);
  const std::string service = sb_.http2Url;
  ScopedEnv dead("HTTP_PROXY", "http://127.0.0.1:1");
  EXPECT_EQ(errorOf(post(service + "/api/gpu/request-ticket")),
            "cannot reach the proxy 127.0.0.1:1: connection failed");
  ScopedEnv socks("HTTP_PROXY", "socks5://127.0.0.1:1080");
  EXPECT_EQ(errorOf(post(service + "/api/gpu/request-ticket")),
            "cannot use the proxy 127.0.0.1:1080: socks5 proxies are not supported on Windows, "
            "only http:// ones");
  // An IPv6 address keeps its brackets, in what WinHTTP is given too. Wine's
  // WinHTTP looks such a proxy up as a name.
  ScopedEnv v6("HTTP_PROXY", "http://[::1]:1");
  EXPECT_EQ(errorOf(post(service + "/api/gpu/request-ticket")),
            std::string("cannot reach the proxy [::1]:1: ") +
                (underWine() ? "its host name is not known" : "connection failed"));
}

// The ticket's connection serves the report after it, as on POSIX: one
// session for the process keeps what the service left open.
TEST_F(HttpWin32, AKeptConnectionServesTheNextExchange) {
  closeKeptConnections();
  ASSERT_EQ(errorOf(post(sb_.httpUrl + "/api/gpu/request-ticket")), "");
  ASSERT_EQ(errorOf(post(sb_.httpUrl + "/api/gpu/telemetry")), "");
  closeKeptConnections();
  ASSERT_EQ(errorOf(post(sb_.httpUrl + "/api/gpu/telemetry")), "");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["peer"], seen[1]["peer"]);
  // Wine keeps its open connections for the whole process, whatever
  // session they came from; Windows keeps them in the session.
  if (!underWine()) {
    EXPECT_NE(seen[1]["peer"], seen[2]["peer"]);
  }
}

TEST_F(HttpWin32, OneTimeLimitAndABoundedBody) {
  scenario("slow", {{"delay_ms", 3000}});
  scenario("silent", {{"never_answer", true}});
  scenario("huge", {{"huge_bytes", 3 << 20}});
  scenario("short", {{"body", "short"}, {"content_length", 100}});
  scenario("hops", {{"redirect", "/s/slow/x"}});

  for (const char* name : {"slow", "silent", "hops"}) {
    auto start = std::chrono::steady_clock::now();
    HttpResult r = post(sb_.httpUrl + "/s/" + name + "/x", 700ms);
    EXPECT_EQ(errorOf(r), "the service did not answer within 0.7 s") << name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << name;
  }

  HttpResult huge = post(sb_.httpUrl + "/s/huge/x");
  ASSERT_TRUE(huge.ok()) << errorOf(huge);
  EXPECT_EQ(huge->body.size(), kMaxResponseBody);
  EXPECT_FALSE(huge->complete);

  HttpResult cut = post(sb_.httpUrl + "/s/short/x");
  ASSERT_TRUE(cut.ok()) << errorOf(cut);
  EXPECT_EQ(cut->body, "short");
  EXPECT_FALSE(cut->complete);

  // A length past any integer is no number: the body as it came.
  scenario("vast", {{"body", "short"}, {"content_length", "99999999999999999999999"}});
  HttpResult vast = post(sb_.httpUrl + "/s/vast/x");
  if (vast.ok()) {
    EXPECT_EQ(vast->body, "short");
  }

  EXPECT_EQ(errorOf(post("http://127.0.0.1:1/api")),
            "cannot reach the service at 127.0.0.1:1: connection failed");
}

// A peer that takes its time over each part of the exchange: it reads
// nothing of the request for `before`, then reads all of it and answers after
// `after`. One connection, then it closes.
class SlowPeer {
 public:
  SlowPeer(std::chrono::milliseconds before, std::chrono::milliseconds after) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, before, after] {
      SOCKET peer = accept(listener_, nullptr, nullptr);
      if (peer == INVALID_SOCKET) return;
      std::this_thread::sleep_for(before);
      // Everything the client sends, until it has sent the whole body.
      std::string request;
      char buffer[65536];
      for (int n; (n = recv(peer, buffer, sizeof buffer, 0)) > 0;) {
        request.append(buffer, static_cast<size_t>(n));
        size_t end = request.find("\r\n\r\n");
        size_t length = request.find("Content-Length: ");
        if (end != std::string::npos && length != std::string::npos &&
            request.size() >= end + 4 + std::stoul(request.substr(length + 16)))
          break;
      }
      std::this_thread::sleep_for(after);
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      send(peer, answer, sizeof answer - 1, 0);
      closesocket(peer);
    });
  }
  ~SlowPeer() {
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
};

// Sending a body that the peer is slow to take and then waiting for its slow
// answer each fit in the limit, but not both: one deadline covers them
// together, so the exchange ends at the limit without a response.
TEST_F(HttpWin32, OneDeadlineSpansSendingAndWaitingForTheAnswer) {
  SlowPeer peer(1500ms, 1500ms);
  HttpRequest r;
  r.url = peer.url();
  r.body.assign(32 << 20, 'x');
  r.timeLimit = 2000ms;
  auto start = std::chrono::steady_clock::now();
  HttpResult result = sendHttp(r);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(errorOf(result), "the service did not answer within 2 s");
  EXPECT_LT(took, 4000ms);
}

// korvane.exe reads its home folder from the environment as UTF-16: a home
// whose name the ANSI code page cannot hold still gives it its token, also in
// a copy without the manifest that asks for UTF-8.
TEST_F(HttpWin32, KorvaneReadsANonAsciiHomeFromTheEnvironment) {
  TempFolder home("korvane-\xe2\xa0\x8b-home-\xc3\xa9");
  writeFile(home.file(".korvane\\.kv_token"), "tk-unicode\n");
  writeFile(home.file(".korvane\\.kv_ident"), "key\n");
  ScopedEnv api("KORVANE_API_URL", sb_.httpUrl);
  // ScopedEnv puts the old value back; it sets values through the ANSI code
  // page, so the name itself goes in as UTF-16.
  ScopedEnv profile("USERPROFILE", "");
  SetEnvironmentVariableW(L"USERPROFILE", toWide(home.path()).c_str());
  TempFolder copies;
  std::string korvane = joinPath(binaryFolder(), "korvane.exe");
  for (const std::string& program : {korvane, copyWithoutUtf8Manifest(korvane, copies.path())}) {
    std::string text = capture({program, "nvidia-smi"}).out;
    EXPECT_NE(text.find("Connected (Balance: \xe2\x82\xac"
                        "12.40)"),
              std::string::npos)
        << program << " (ANSI code page " << GetACP() << ")\n"
        << text;
  }
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(requestHeader(seen[1], "Authorization"), "Bearer tk-unicode");
}

// The sandbox's CA is in no store, so its certificates are not trusted, and
// nothing reaches the service. Windows names the reason for a refused
// certificate; Wine reports each as a failed secure connection.
TEST_F(HttpWin32, HttpsIsRefusedWithoutTheRootInTheStore) {
  const std::string https = sb_.httpsUrl + "/api/gpu/request-ticket";
  const std::string failed = "the secure connection to the service failed";
  const std::string untrusted = underWine() ? failed : "the service's certificate is not trusted";
  EXPECT_EQ(errorOf(post(https)), untrusted);
  ScopedEnv bundle("SSL_CERT_FILE", sb_.caFile);
  EXPECT_EQ(
      errorOf(post(https)),
      untrusted +
          " (SSL_CERT_FILE is not used on Windows: its root belongs in the certificate store)");
  EXPECT_TRUE(requests().empty()) << "a request went to an unverified server";
}

// With the sandbox's CA in the user's root store, korvane.exe gets its ticket
// over HTTPS, but not from a server whose certificate names another host.
// WinHTTP reads the store once per process, so the CA goes in first and
// korvane.exe runs as a child. The service is named "localhost": Wine matches
// only the names, not the addresses, that a certificate lists. Only in a Wine
// prefix made for the tests: on Windows itself adding a root asks the user.
TEST_F(HttpWin32, KorvaneGetsItsTicketOverHttpsWithTheRootInTheStore) {
  if (environmentValue("KORVANE_WINE_SCRATCH_PREFIX") != "1")
    GTEST_SKIP() << "adding a root certificate needs a Wine prefix made for the tests";
  TempFolder home;
  writeFile(home.file(".korvane\\.kv_token"), "tk-https\n");
  writeFile(home.file(".korvane\\.kv_ident"), "key\n");
  ScopedEnv profile("USERPROFILE", home.path());
  ASSERT_EQ(runProcess({probePath(), "trust", sb_.caFile}, {}).code, 0);
  struct Distrust {
    std::string ca;
    ~Distrust() { EXPECT_EQ(runProcess({probePath(), "distrust", ca}, {}).code, 0); }
  } distrust{sb_.caFile};

  auto korvane = [&](const std::string& apiUrl) {
    ScopedEnv api("KORVANE_API_URL", apiUrl);
    return capture({joinPath(binaryFolder(), "korvane.exe"), "nvidia-smi", "-L"}).out;
  };
  const std::string port = std::to_string(sb_.httpsPort);
  const std::string connected =
      "Connected (Balance: \xe2\x82\xac"
      "12.40)";
  std::string direct = korvane("https://localhost:" + port);
  EXPECT_NE(direct.find(connected), std::string::npos) << direct;
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["listener"], "https");
  EXPECT_EQ(requestHeader(seen[0], "Authorization"), "Bearer tk-https");

  std::string wrong = korvane("https://localhost:" + std::to_string(sb_.httpsWrongPort));
  EXPECT_EQ(wrong.find(connected), std::string::npos) << wrong;
  EXPECT_NE(wrong.find(underWine() ? "the secure connection to the service failed"
                                   : "the service's certificate is not valid for localhost"),
            std::string::npos)
      << wrong;
  EXPECT_EQ(requests().size(), 1u);

  // Through the proxy's tunnel. Inside it Wine sends the request line meant for
  // a proxy, which the service does not know (404); the request still shows
  // that the tunnel and the certificate check worked.
  ScopedEnv proxy("HTTPS_PROXY", sb_.proxyUrl);
  size_t before = proxyLogSize();
  std::string tunnelled = korvane("https://localhost:" + port);
  const std::string connect = "CONNECT localhost:" + port;
  EXPECT_NE(proxyLogAfter(before, connect).find(connect), std::string::npos);
  seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["listener"], "https");
  EXPECT_EQ(requestHeader(seen[1], "Authorization"), "Bearer tk-https");
  if (!underWine()) {
    EXPECT_NE(tunnelled.find(connected), std::string::npos) << tunnelled;
  }
}

}  // namespace

}  // namespace korvane
