/*
 * Starts one sandbox.py per test binary on first need and keeps its standard input and output as a
 * line-based control channel. sandbox() reads the state the sandbox publishes (ports, keys, log
 * paths), and the other helpers build on it. sandboxAsk, LinkShape and linkStats send control
 * commands; UserHome, buildEnvironment and startKorvane prepare a user folder and an environment
 * for the korvane binary, and runOnHost reaches the sandbox's ssh host with its client key.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "os/files.h"

namespace korvane {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFileLimit = std::size_t{1} << 30;

// The one sandbox of this test binary. Closing its standard input stops it; the
// kernel does that for us when the binary dies, so it never outlives us.
struct SandboxProcess {
  // Held for the start and for each whole control exchange, so that two threads' commands and
  // replies cannot interleave on the pipes.
  std::mutex lock;
  // Set before the first attempt, so a failed start is never retried; failure keeps its text for
  // every later call.
  bool tried = false;
  std::string failure;
  std::unique_ptr<TempFolder> base;  // holds the sandbox's run folder and its error output
  Child child;
  UniqueFile control;  // the sandbox's standard input
  UniqueFile replies;  // its standard output
  SandboxInfo info;

  // Closing control first is what makes the sandbox see the end of its input and stop; only one
  // that has not ended within 15 s is stopped by force.
  ~SandboxProcess() {
    control.reset();
    if (child.started() && !child.waitFor(15s)) child.stop(true);
  }
};

SandboxProcess& sandboxProcess() {
  // A function-local static, built on the first call and destroyed at normal exit, which runs the
  // stopping destructor above.
  static SandboxProcess p;
  return p;
}

// Starts sandbox.py and waits for its state.json; the failure text when it
// does not come up.
std::string startSandbox(SandboxProcess& p) {
  try {
    p.base = std::make_unique<TempFolder>("korvane-sandbox-");
  } catch (const std::exception& e) {
    return e.what();
  }
  const std::string dir = p.base->file("run");
  const std::string errorLog = p.base->file("sandbox.log");
  UniqueFile errors(::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Result<Pipe> madeIn = makePipe();
  Result<Pipe> madeOut = makePipe();
  if (!errors.valid()) return "cannot create " + errorLog;
  if (!madeIn || !madeOut) {
    // Reports whichever pipe failed: madeOut's error when madeIn succeeded, otherwise madeIn's.
    return "cannot wire the sandbox: " + (madeIn ? madeOut.error() : madeIn.error());
  }
  Pipe in = std::move(*madeIn);
  Pipe out = std::move(*madeOut);
  // The child reads the in pipe, writes its output to the out pipe and its errors to sandbox.log,
  // which the failure texts below quote.
  Wiring wiring;
  wiring.in = Wire::File;
  wiring.inFile = in.read.get();
  wiring.out = Wire::File;
  wiring.outFile = out.write.get();
  wiring.err = Wire::File;
  wiring.errFile = errors.get();
  // The time limit only guards against a sandbox nobody stops; the closed
  // standard input is what ends it.
  p.child = Child::spawn({"/usr/bin/python3", KORVANE_SOURCE_DIR "/sandbox/sandbox.py", "--dir",
                          dir, "--max-seconds", "10800"},
                         wiring);
  if (!p.child.started()) return p.child.error();
  // Only the ends this side uses are kept; the child's ends, still held by in and out, are closed
  // when this function returns.
  p.control = std::move(in.write);
  p.replies = std::move(out.read);

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const std::string state = dir + "/state.json";
  // Each turn waits up to 50 ms for the child to end, which paces the polling: a state.json that
  // appears gives success, an ended child or the 30 s deadline gives a failure text with the error
  // log.
  for (;;) {
    if (auto text = readWholeFile(state, kFileLimit)) {
      Result<SandboxInfo> info = parseSandboxState(*text);
      if (!info) return "unreadable " + state + ": " + info.error();
      p.info = *info;
      return "";
    }
    if (auto status = p.child.waitFor(50ms)) {
      return "sandbox ended with status " + std::to_string(status->code) + ":\n" +
             readFile(errorLog);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return "sandbox not ready after 30 s:\n" + readFile(errorLog);
    }
  }
}

// The text before the first '='; an entry without one is its own name.
std::string nameOf(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

void removeNamed(std::vector<std::string>& env, const std::string& name) {
  std::erase_if(env, [&](const std::string& e) { return nameOf(e) == name; });
}

// Order matters: defaults first, then each set entry replaces any entry of the same name (so set
// can override HOME), and drop runs last, so a dropped name is gone even if set or a default added
// it. Asking for the default API URL starts the sandbox.
std::vector<std::string> buildEnvironment(const KorvaneEnv& k) {
  std::vector<std::string> env = scrubbedEnvironment();
  if (!k.home.empty()) env.push_back("HOME=" + k.home);
  if (!k.tmpDir.empty()) env.push_back("TMPDIR=" + k.tmpDir);
  env.push_back("KORVANE_API_URL=" + (k.apiUrl.empty() ? sandbox().httpUrl : k.apiUrl));
  // The colours tell a step's success from its failure, also in a pipe.
  env.push_back("CLICOLOR_FORCE=1");
  for (const auto& entry : k.set) {
    removeNamed(env, nameOf(entry));
    env.push_back(entry);
  }
  for (const auto& name : k.drop) removeNamed(env, name);
  return env;
}

}  // namespace

// Every call after a failed start throws again with the same text.
const SandboxInfo& sandbox() {
  SandboxProcess& p = sandboxProcess();
  std::lock_guard<std::mutex> guard(p.lock);
  if (!p.tried) {
    p.tried = true;
    p.failure = startSandbox(p);
  }
  if (!p.failure.empty()) throw std::runtime_error("sandbox: " + p.failure);
  return p.info;
}

std::optional<std::string> sandboxAsk(const std::string& command) {
  // Called before taking the lock: sandbox() takes the same non-recursive mutex itself.
  sandbox();
  SandboxProcess& p = sandboxProcess();
  std::lock_guard<std::mutex> guard(p.lock);
  const std::string line = command + "\n";
  if (Status sent = writeAll(p.control.get(), line.data(), line.size()); !sent) {
    ADD_FAILURE() << "sandbox control " << command << ": " << sent.error();
    return std::nullopt;
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Reads one byte at a time so nothing past the reply's newline is consumed; the 100 ms poll lets
  // the 60 s deadline be checked, and a poll error, a failed read or end of input stops with
  // whatever has arrived.
  while (answer.find('\n') == std::string::npos) {
    pollfd fd{static_cast<int>(p.replies.get()), POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || ::poll(&fd, 1, 100) < 0) break;
    char c;
    if (fd.revents != 0 && readSome(p.replies.get(), &c, 1) != 1) break;
    if (fd.revents != 0) answer += c;
  }
  // A bare "ok" gives the empty string; "ok 42\n" (size 6) gives substr(3, 2), "42". Any other
  // reply, including none, is a test failure.
  if (answer == "ok\n") return "";
  if (answer.starts_with("ok ")) return answer.substr(3, answer.size() - 4);
  ADD_FAILURE() << "sandbox control " << command << ": " << (answer.empty() ? "no answer" : answer);
  return std::nullopt;
}

bool sandboxControl(const std::string& command) {
  return sandboxAsk(command).has_value();
}

// Words of the form key=value; unknown keys and words without '=' are skipped, and without a reply
// the stats stay as constructed.
LinkStats linkStats() {
  LinkStats stats;
  std::istringstream words(sandboxAsk("link-stats").value_or(""));
  for (std::string word; words >> word;) {
    const auto at = word.find('=');
    const std::string key = word.substr(0, at);
    long long* field = key == "connections"  ? &stats.connections
                       : key == "up_bytes"   ? &stats.upBytes
                       : key == "down_bytes" ? &stats.downBytes
                                             : nullptr;
    if (field && at != std::string::npos) *field = std::stoll(word.substr(at + 1));
  }
  return stats;
}

// A scope guard: the link shaping holds until the destructor sends link-reset. Empty settings send
// a bare link-set.
LinkShape::LinkShape(const std::string& settings) {
  sandboxControl(settings.empty() ? "link-set" : "link-set " + settings);
}

LinkShape::~LinkShape() {
  sandboxControl("link-reset");
}

// The token and the sandbox's client key, as the identity, are written 0600 into .korvane, which
// writeFile creates; the tmp folder becomes the run's TMPDIR through userEnv.
UserHome::UserHome(const std::string& token) : dir_("korvane-home-") {
  writeFile(tokenFile(), token, 0600);
  writeFile(identFile(), readFile(sandbox().clientKey), 0600);
  std::filesystem::create_directory(tmpDir());
}

std::string UserHome::korvaneDir() const {
  return joinPath(path(), ".korvane");
}
std::string UserHome::tokenFile() const {
  return joinPath(korvaneDir(), ".kv_token");
}
std::string UserHome::identFile() const {
  return joinPath(korvaneDir(), ".kv_ident");
}
std::string UserHome::knownHostsFile() const {
  return joinPath(korvaneDir(), "known_hosts");
}
std::string UserHome::tmpDir() const {
  return joinPath(path(), "tmp");
}

KorvaneEnv userEnv(const UserHome& user) {
  KorvaneEnv env;
  env.home = user.path();
  env.tmpDir = user.tmpDir();
  return env;
}

std::vector<std::string> korvaneEnvironment(const KorvaneEnv& env) {
  return buildEnvironment(env);
}

CapturedRun startKorvane(const std::vector<std::string>& args, const KorvaneEnv& env,
                         const std::string& cwd) {
  std::vector<std::string> argv{KORVANE_BINARY_DIR "/korvane"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<std::string> environment = buildEnvironment(env);
  return CapturedRun(argv, &environment, cwd);
}

RunResult runKorvane(const std::vector<std::string>& args, const KorvaneEnv& env,
                     const std::string& cwd, std::chrono::seconds timeout) {
  return startKorvane(args, env, cwd).finish(timeout);
}

// BatchMode=yes makes ssh fail at once instead of asking for a password or passphrase.
std::vector<std::string> sshToHost(int port, const std::string& command) {
  // No configuration file and no known hosts: only what the sandbox made counts.
  return {"ssh",
          "-F",
          "/dev/null",
          "-q",
          "-T",
          "-p",
          std::to_string(port),
          "-i",
          sandbox().clientKey,
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "UserKnownHostsFile=/dev/null",
          "-o",
          "BatchMode=yes",
          "root@127.0.0.1",
          command};
}

std::string runOnHost(const std::string& command) {
  // A nonzero status adds a test failure, but the output is still returned so that the caller can
  // go on.
  RunResult r = capture(sshToHost(sandbox().sshPort, command), nullptr, "", 60s);
  if (r.status != 0) {
    ADD_FAILURE() << "on the host, status " << r.status << ": " << command << "\n" << r.err;
  }
  return r.out;
}

// These helpers start the sandbox if needed and then act on the files it names.
void setScenario(const std::string& name, const nlohmann::json& scenario) {
  writeScenario(sandbox().scenariosDir, name, scenario);
}

std::vector<nlohmann::json> serviceRequests() {
  return readServiceRequests(sandbox().requestsLog);
}

void clearServiceRequests() {
  clearServiceLog(sandbox().requestsLog);
}

}  // namespace korvane
