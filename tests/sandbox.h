// The test sandbox: real peers on loopback (two sshd GPU hosts, the ticket
// service over HTTP and HTTPS, a proxy) started from sandbox/sandbox.py once per
// test binary, and the helpers that tests use to run korvane against them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.h"

// What the running sandbox reports (its state.json), plus the URLs built from it.
struct SandboxInfo {
  std::string dir;          // the sandbox's run folder
  int sshPort = 0;          // GPU host #1 on 127.0.0.1, host key A; named by tickets
  int sshPortRekeyed = 0;   // GPU host #2 on 127.0.0.1, host key B ("host key changed")
  std::string hostKeyAPub;  // public host keys, "ssh-ed25519 AAAA... comment"
  std::string hostKeyBPub;
  std::string clientKey;      // private key that both hosts accept for root (mode 0600)
  int httpPort = 0;           // ticket service, HTTP on 127.0.0.1
  int http2Port = 0;          // the same service, HTTP on 127.0.0.2 (another host)
  int httpsPort = 0;          // HTTPS, certificate for 127.0.0.1 and localhost
  int httpsWrongPort = 0;     // HTTPS, certificate for wrong.invalid only
  int proxyPort = 0;          // HTTP proxy on 127.0.0.1, CONNECT to any port
  std::string caFile;         // CA that signed both certificates (PEM)
  std::string hostHome;       // HOME of every remote session (also its starting folder)
  std::string hostBin;        // first on the remote PATH, empty; a test that puts
                              // programs there removes them before it ends
  std::string requestsLog;    // one JSON line per request the service received
  std::string proxyLog;       // the proxy's log: one "Request" line per request/CONNECT
  std::string scenariosDir;   // <name>.json answers /s/<name>/... (see setScenario)
  int pid = 0;                // the sandbox process
  int linkPort = 0;           // the link emulator's relay to host #1 (see LinkShape)
  int linkHttpPort = 0;       // its relay to the HTTP ticket service
  std::string httpUrl;        // "http://127.0.0.1:<httpPort>"
  std::string http2Url;       // "http://127.0.0.2:<http2Port>"
  std::string httpsUrl;       // "https://127.0.0.1:<httpsPort>"
  std::string httpsWrongUrl;  // "https://127.0.0.1:<httpsWrongPort>"
  std::string proxyUrl;       // "http://127.0.0.1:<proxyPort>"
  std::string linkHttpUrl;    // "http://127.0.0.1:<linkHttpPort>"
};

// Starts the sandbox on first use and returns what it reports. It lives until the
// test binary ends (it stops by itself when the binary exits, even by a crash).
// Throws std::runtime_error, showing the sandbox's own error output, when it does
// not come up within 30 s; later calls throw the same at once.
const SandboxInfo& sandbox();

// Sends one control line to the sandbox and waits for its answer: "sshd-stop"
// (GPU host #1's sshd and its sessions killed), "sshd-start" (started again on
// the same port), "sshd-kill-sessions" (every open session's sshd killed, the
// listener stays), and the link emulator's "link-drop", "link-blackhole on|off",
// "ticket-port link|direct" (see sandbox/sandbox.py; LinkShape resets them). A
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

// A fresh folder under the system's temporary folder, removed with everything
// in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "korvane-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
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
  TempDir dir_;
};

// The environment korvane runs in. It starts from this program's environment
// without HOME, TMPDIR, KORVANE_API_URL, the proxy variables (either case) and
// SSL_CERT_FILE/SSL_CERT_DIR/CURL_CA_BUNDLE, so nothing of the developer's leaks
// in; then the fields below are added, then `set`, then `drop` is removed.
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

struct RunResult {
  int status = -1;  // exit status (128 + signal when killed); -1 when not started
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// A child in progress with standard input empty and both outputs captured,
// for tests that act while it runs. The destructor kills a child still going.
class CapturedRun {
 public:
  // Starts argv (found on the PATH) with env as its whole environment (nullptr:
  // this program's) in cwd (empty: this program's folder).
  explicit CapturedRun(const std::vector<std::string>& argv,
                       const std::vector<std::string>* env = nullptr, const std::string& cwd = "");

  // Reads output until standard output contains text; false when the outputs
  // end or the timeout passes first.
  bool waitForOutput(const std::string& text, std::chrono::seconds timeout);
  // The output read so far.
  const RunResult& soFar() const { return result_; }
  // The child's process id (for signals); -1 when it did not start.
  std::intptr_t pid() const { return child_.started() ? child_.id() : -1; }
  // Reads the rest of the output and waits for the exit status. A child still
  // running after timeout is killed and a test failure is added.
  RunResult finish(std::chrono::seconds timeout = std::chrono::seconds(120));

 private:
  // Reads what arrives within wait; false once both outputs have ended.
  bool pump(std::chrono::milliseconds wait);

  std::string program_;
  Child child_;
  UniqueFile out_;
  UniqueFile err_;
  RunResult result_;
};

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
void setScenario(const std::string& name, const nlohmann::json& scenario);

// The requests the service received since the last clear, oldest first:
// {"listener", "method", "path", "headers": [[name, value], ...], "body_b64"}.
std::vector<nlohmann::json> serviceRequests();
void clearServiceRequests();

// The value of the first header of a recorded request with this name (any
// letter case); nothing when absent.
std::optional<std::string> requestHeader(const nlohmann::json& request, const std::string& name);

// The body of a recorded request, decoded from its body_b64.
std::string requestBody(const nlohmann::json& request);

// The whole content of a file; empty text when it cannot be read.
std::string readFile(const std::string& path);

// Writes a file (creating its missing parent folders) with the permission bits
// mode; adds a test failure when it cannot.
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
