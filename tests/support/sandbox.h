// The test sandbox: real peers on loopback (two sshd GPU hosts, the ticket
// service over HTTP and HTTPS, a proxy) started from sandbox/sandbox.py once per
// test binary, and the helpers that tests use to run korvane against them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox_state.h"
#include "test_support.h"

namespace korvane {

// Starts the sandbox on first use and returns what it reports. It lives until the
// test binary ends (it stops by itself when the binary exits, even by a crash).
// Throws std::runtime_error, showing the sandbox's own error output, when it does
// not come up within 30 s; later calls throw the same at once.
const SandboxInfo& sandbox();

// Sends one control line to the sandbox and waits for its answer: "sshd-stop"
// (GPU host #1's sshd and its sessions killed), "sshd-start" (started again on
// the same port), "sshd-kill-sessions" (every open session's sshd killed, the
// listener stays), and the link emulator's "link-drop", "link-blackhole on|off",
// "ticket-port link|direct", "link-target first|rekeyed" (the link's new
// connections to host #1 or to host #2, whose key is another; see
// sandbox/sandbox.py; LinkShape resets them). A
// test that stops host #1 starts it again before it ends.
// Returns true on "ok"; otherwise adds a test failure with the answer.
bool sandboxControl(const std::string& command);

// Sends one control line and returns what its answer says after "ok" (empty for
// a plain "ok"); nothing, with a test failure added, when it is not "ok".
std::optional<std::string> sandboxAsk(const std::string& command);

// The link emulator's counters (sandbox/sandbox.py's link-stats): the
// connections its relay to host #1 has accepted and the bytes it has passed
// up (towards the host) and down, since the sandbox started.
struct LinkStats {
  long long connections = 0;
  long long upBytes = 0;
  long long downBytes = 0;
};
LinkStats linkStats();

// Shapes the link emulator for one test: settings is what follows "link-set"
// ("rtt_ms=40 up_kbit=100000 down_kbit=100000"; "" for no delay and no limit).
// On destruction the link goes back to its defaults: no delay, no limit, no
// black hole, and tickets naming host #1's own port.
class LinkShape {
 public:
  explicit LinkShape(const std::string& settings = "");
  ~LinkShape();
  LinkShape(const LinkShape&) = delete;
  LinkShape& operator=(const LinkShape&) = delete;
};

// A user's home folder for one test: .korvane/.kv_token holding token, and
// .korvane/.kv_ident a copy of the sandbox's client key (mode 0600). Also holds
// an empty tmp/ folder, the run's TMPDIR under userEnv().
class UserHome {
 public:
  explicit UserHome(const std::string& token = "tok-123\n");

  const std::string& path() const { return dir_.path(); }
  std::string korvaneDir() const;      // <home>/.korvane
  std::string tokenFile() const;       // <home>/.korvane/.kv_token
  std::string identFile() const;       // <home>/.korvane/.kv_ident
  std::string knownHostsFile() const;  // <home>/.korvane/known_hosts (not created)
  std::string tmpDir() const;          // <home>/tmp

 private:
  TempFolder dir_;
};

// The environment korvane runs in. It starts from scrubbedEnvironment(), so
// nothing of the developer's leaks in; then the fields below are added, and
// CLICOLOR_FORCE=1, which keeps the step lines coloured in the test's pipe
// (drop it to see what a pipe gets); then `set`, then `drop` is removed.
struct KorvaneEnv {
  std::string home;               // HOME; empty: not set
  std::string tmpDir;             // TMPDIR; empty: not set
  std::string apiUrl;             // KORVANE_API_URL; empty: the sandbox's httpUrl
  std::vector<std::string> set;   // "NAME=value" entries, replacing earlier ones
  std::vector<std::string> drop;  // names removed last (e.g. "KORVANE_API_URL", "HOME")
};

// The usual environment for a run as user: HOME and TMPDIR from it, the
// sandbox's HTTP service.
KorvaneEnv userEnv(const UserHome& user);

// Starts the built korvane with args in cwd, in the environment env describes.
CapturedRun startKorvane(const std::vector<std::string>& args, const KorvaneEnv& env,
                         const std::string& cwd = "");

// The whole environment that startKorvane gives korvane, for a test that starts
// it through another program (setsid for a process group of its own, setpriv).
std::vector<std::string> korvaneEnvironment(const KorvaneEnv& env);

// Runs the built korvane to its end: startKorvane(...).finish(timeout).
RunResult runKorvane(const std::vector<std::string>& args, const KorvaneEnv& env,
                     const std::string& cwd = "",
                     std::chrono::seconds timeout = std::chrono::seconds(120));

// The ssh command that runs command as root on the sandbox host at port (sshPort
// or sshPortRekeyed) with the client key, trusting whatever host key it shows.
std::vector<std::string> sshToHost(int port, const std::string& command);

// Runs a shell command line on GPU host #1 as root and returns its standard
// output; adds a test failure (with its error output) when it exits non-zero.
std::string runOnHost(const std::string& command);

// Makes the service answer requests under /s/<name>/ as scenario says (keys:
// status, body, body_b64, delay_ms, redirect, content_length, huge_bytes,
// ssh_port, host, never_answer, only; see sandbox/sandbox.py). Replaces any earlier one.
// writeScenario() in the sandbox's scenariosDir.
void setScenario(const std::string& name, const nlohmann::json& scenario);

// The requests the service received since the last clear, oldest first:
// {"listener", "method", "path", "headers": [[name, value], ...], "body_b64"}.
std::vector<nlohmann::json> serviceRequests();
void clearServiceRequests();

}  // namespace korvane
