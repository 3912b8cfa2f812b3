// The sandbox as its clients see it: what it reports in its state.json (the
// keys are named here alone), the requests its ticket service logged, and the
// scenarios that steer the service. The POSIX suites start the sandbox
// themselves (tests/support/sandbox.h); the Windows suites reach the one that
// scripts/test-win.sh starts. Both read it through these.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace korvane {

// What the running sandbox reports (its state.json), plus the URLs built from it.
struct SandboxInfo {
  std::string dir;          // the sandbox's run folder
  int sshPort = 0;          // GPU host #1 on 127.0.0.1, host key A; named by tickets
  int sshPortRekeyed = 0;   // GPU host #2 on 127.0.0.1, host key B ("host key changed")
  std::string hostKeyAPub;  // public host keys, "ssh-ed25519 AAAA... comment"
  std::string hostKeyBPub;
  std::string clientKey;          // private key that both hosts accept for root (mode 0600)
  int httpPort = 0;               // ticket service, HTTP on 127.0.0.1
  int http2Port = 0;              // the same service, HTTP on 127.0.0.2 (another host)
  int httpsPort = 0;              // HTTPS, certificate for 127.0.0.1 and localhost
  int httpsWrongPort = 0;         // HTTPS, certificate for wrong.invalid only
  int proxyPort = 0;              // HTTP proxy on 127.0.0.1, CONNECT to any port
  int proxyAuthPort = 0;          // a proxy on 127.0.0.1 that answers 407 without these:
  std::string proxyAuthUser;      //   its Basic credentials (they need percent-encoding
  std::string proxyAuthPassword;  // in a proxy URL)
  std::string proxyAuthLog;       // "<METHOD> <target>" per request it let through
  std::string caFile;             // CA that signed both certificates (PEM)
  std::string hostHome;           // HOME of every remote session (also its starting folder)
  std::string hostBin;            // first on the remote PATH, empty; a test that puts
                                  // programs there removes them before it ends
  std::string requestsLog;        // one JSON line per request the service received
  std::string proxyLog;           // the proxy's log: one "Request" line per request/CONNECT
  std::string scenariosDir;       // <name>.json answers /s/<name>/... (see writeScenario)
  int pid = 0;                    // the sandbox process
  std::string httpUrl;            // "http://127.0.0.1:<httpPort>"
  std::string http2Url;           // "http://127.0.0.2:<http2Port>"
  std::string httpsUrl;           // "https://127.0.0.1:<httpsPort>"
  std::string httpsWrongUrl;      // "https://127.0.0.1:<httpsWrongPort>"
  std::string proxyUrl;           // "http://127.0.0.1:<proxyPort>"
  int linkPort = 0;               // the link emulator's relay to host #1 (see LinkShape)
  int linkHttpPort = 0;           // its relay to the HTTP ticket service
  std::string linkHttpUrl;        // "http://127.0.0.1:<linkHttpPort>"
};

// A path as the sandbox wrote it, turned into this program's name for it.
using SandboxPathName = std::function<std::string(const std::string&)>;

// The state file's text parsed, every path passed through localName (by
// default kept as it is); the reason when a key is missing or mistyped.
Result<SandboxInfo> parseSandboxState(const std::string& text,
                                      const SandboxPathName& localName = {});

// The requests in the service's log, oldest first:
// {"listener", "method", "path", "headers": [[name, value], ...], "body_b64"}.
std::vector<nlohmann::json> readServiceRequests(const std::string& requestsLog);

// Empties the service's log (it appends, so truncating in place is safe).
void clearServiceLog(const std::string& requestsLog);

// Makes the service answer requests under /s/<name>/ as scenario says (keys:
// status, body, body_b64, delay_ms, redirect, content_length, huge_bytes,
// ssh_port, host, never_answer, only; see sandbox/sandbox.py), replacing any
// earlier one. Adds a test failure when it cannot.
void writeScenario(const std::string& scenariosDir, const std::string& name,
                   const nlohmann::json& scenario);

// The value of the first header of a recorded request with this name (any
// letter case); nothing when absent.
std::optional<std::string> requestHeader(const nlohmann::json& request, const std::string& name);

// The body of a recorded request, decoded from its body_b64.
std::string requestBody(const nlohmann::json& request);

}  // namespace korvane
