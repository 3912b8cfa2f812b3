// The sandbox's own peers, seen from the outside with the system's ssh and curl.
#include "sandbox.h"

#include <gtest/gtest.h>

namespace korvane {

using namespace std::chrono_literals;

namespace {

RunResult curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "20"});
  return capture(args, nullptr, "", 30s);
}

// The key part ("ssh-ed25519 AAAA...") of a public key line.
std::string keyOf(const std::string& line) {
  auto first = line.find(' ');
  auto second = line.find_first_of(" \n", first + 1);
  return line.substr(0, second);
}

}  // namespace

TEST(Sandbox, RemoteSessionsLiveInTheSandboxHome) {
  const SandboxInfo& s = sandbox();
  EXPECT_EQ(runOnHost("echo \"$HOME\"; pwd; echo \"$PATH\""),
            s.hostHome + "\n" + s.hostHome + "\n" + s.hostBin +
                ":/usr/local/cuda/bin:/usr/local/bin:/usr/bin:/bin\n");
  // The exit status of the remote command comes back through ssh.
  EXPECT_EQ(capture(sshToHost(s.sshPort, "exit 7"), nullptr, "", 30s).status, 7);
}

TEST(Sandbox, EachHostShowsItsOwnHostKey) {
  const SandboxInfo& s = sandbox();
  struct Case {
    int port;
    std::string key;
  } cases[] = {{s.sshPort, keyOf(s.hostKeyAPub)}, {s.sshPortRekeyed, keyOf(s.hostKeyBPub)}};
  EXPECT_NE(cases[0].key, cases[1].key);
  for (const auto& c : cases) {
    RunResult scan =
        capture({"ssh-keyscan", "-t", "ed25519", "-p", std::to_string(c.port), "127.0.0.1"},
                nullptr, "", 30s);
    EXPECT_NE(scan.out.find(c.key), std::string::npos) << c.port << ": " << scan.out << scan.err;
  }
}

TEST(Sandbox, TicketNamesHostOneAndRequestsAreRecorded) {
  const SandboxInfo& s = sandbox();
  clearServiceRequests();
  RunResult r = curl(
      {"-X", "POST", "-H", "Authorization: Bearer tok-1", s.httpUrl + "/api/gpu/request-ticket"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto ticket = nlohmann::json::parse(r.out);
  EXPECT_EQ(ticket["host"], "127.0.0.1");
  EXPECT_EQ(ticket["ssh_port"], s.sshPort);
  EXPECT_EQ(ticket["user_balance"], 12.4);

  r = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", "{\"step\":6}",
            s.http2Url + "/api/gpu/telemetry"});
  EXPECT_EQ(r.out, "{}");

  auto requests = serviceRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["listener"], "http");
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/api/gpu/request-ticket");
  EXPECT_EQ(requestHeader(requests[0], "authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[1]["listener"], "http2");
  EXPECT_EQ(requests[1]["body_b64"], "eyJzdGVwIjo2fQ==");  // {"step":6}
}

TEST(Sandbox, HttpsIsTrustedOnlyThroughTheRunsCaAndOnlyForItsNames) {
  const SandboxInfo& s = sandbox();
  const std::string path = "/api/gpu/request-ticket";
  struct Case {
    std::vector<std::string> args;
    int status;  // curl's: 0 fine, 60 certificate not trusted or not for this host
  } cases[] = {
      {{"--cacert", s.caFile, s.httpsUrl + path}, 0},
      {{"--cacert", s.caFile, "https://localhost:" + std::to_string(s.httpsPort) + path}, 0},
      {{"--cacert", "/etc/ssl/certs/ca-certificates.crt", s.httpsUrl + path}, 60},
      {{"--cacert", s.caFile, s.httpsWrongUrl + path}, 60},
  };
  for (auto& c : cases) {
    c.args.insert(c.args.begin(), {"-X", "POST"});
    EXPECT_EQ(curl(c.args).status, c.status) << c.args.back();
  }
}

TEST(Sandbox, ScenariosShapeTheAnswer) {
  const SandboxInfo& s = sandbox();
  setScenario("sandbox-slow-503", {{"status", 503}, {"body", "no gpu"}, {"delay_ms", 400}});
  setScenario("sandbox-port", {{"ssh_port", s.sshPortRekeyed}});
  const std::string ticket = "/api/gpu/request-ticket";

  auto start = std::chrono::steady_clock::now();
  RunResult r =
      curl({"-X", "POST", "-w", " %{http_code}", s.httpUrl + "/s/sandbox-slow-503" + ticket});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(r.out, "no gpu 503");

  r = curl({"-X", "POST", s.httpUrl + "/s/sandbox-port" + ticket});
  EXPECT_EQ(nlohmann::json::parse(r.out)["ssh_port"], s.sshPortRekeyed);

  r = curl({"-X", "POST", "-o", "/dev/null", "-w", "%{http_code}",
            s.httpUrl + "/s/sandbox-no-such-scenario" + ticket});
  EXPECT_EQ(r.out, "404");
}

TEST(Sandbox, ProxyLogsWhatGoesThroughIt) {
  const SandboxInfo& s = sandbox();
  RunResult plain = curl({"-x", s.proxyUrl, "-X", "POST", s.httpUrl + "/api/gpu/telemetry"});
  EXPECT_EQ(plain.out, "{}") << plain.err;
  RunResult tunnel = curl(
      {"-x", s.proxyUrl, "--cacert", s.caFile, "-X", "POST", s.httpsUrl + "/api/gpu/telemetry"});
  EXPECT_EQ(tunnel.out, "{}") << tunnel.err;
  const std::string log = readFile(s.proxyLog);
  EXPECT_NE(log.find("POST " + s.httpUrl + "/api/gpu/telemetry"), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(s.httpsPort)), std::string::npos) << log;
}

TEST(Sandbox, HostOneCanBeKilledAndBroughtBack) {
  const SandboxInfo& s = sandbox();
  CapturedRun session(sshToHost(s.sshPort, "echo started; sleep 60"));
  ASSERT_TRUE(session.waitForOutput("started", 30s));
  ASSERT_TRUE(sandboxControl("sshd-kill-sessions"));
  EXPECT_EQ(session.finish(10s).status, 255);

  ASSERT_TRUE(sandboxControl("sshd-stop"));
  EXPECT_EQ(capture(sshToHost(s.sshPort, "true"), nullptr, "", 30s).status, 255);
  ASSERT_TRUE(sandboxControl("sshd-start"));
  EXPECT_EQ(runOnHost("echo back"), "back\n");
}

}  // namespace korvane
