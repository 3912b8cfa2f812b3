/*
 * Runs a single sandbox.py per test binary and gives tests helpers built around it. The sandbox
 * starts on the first call to sandbox(), under a mutex, and what it reports is read from the
 * state.json it writes. Commands go to it as lines on its standard input, and answers come back as
 * lines on its standard output. The helpers also build isolated environments and home folders for
 * korvane, capture the output and status of child processes, reach the host over ssh, and read the
 * service's request log. Every helper that needs the process goes through sandbox() first, which
 * throws once starting has failed.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "files.h"

using namespace std::chrono_literals;

namespace {

// The size cap passed to readWholeFile for every file read in this file: 1 GiB.
constexpr std::size_t kFileLimit = std::size_t{1} << 30;

// The one sandbox of this test binary. Closing its standard input stops it; the
// kernel does that for us when the binary dies, so it never outlives us.
struct SandboxProcess {
  // Guards both the single start attempt and each control exchange, so commands from several
  // threads never interleave.
  std::mutex lock;
  // Set before the first start, so the sandbox is started at most once even when that attempt
  // fails.
  bool tried = false;
  // Empty after a successful start; otherwise the text that every later sandbox() call throws.
  std::string failure;
  std::string base;  // holds the sandbox's run folder and its error output
  Child child;
  UniqueFile control;  // the sandbox's standard input
  UniqueFile replies;  // its standard output
  SandboxInfo info;

  // Closing the control pipe first lets the sandbox see the end of its input and stop. It gets
  // fifteen seconds before it is stopped by force. Its folder goes last.
  ~SandboxProcess() {
    control.reset();
    if (child.started() && !child.waitFor(15s)) child.stop(true);
    std::error_code ignored;
    if (!base.empty()) std::filesystem::remove_all(base, ignored);
  }
};

SandboxProcess& sandboxProcess() {
  // Built on the first call and destroyed at program exit, which runs the destructor above.
  static SandboxProcess p;
  return p;
}

// at() throws for a missing key and the json conversion throws for a mistyped value. startSandbox
// reports either as an unreadable state file. The URLs are derived from the ports; the second HTTP
// service is reached on 127.0.0.2.
SandboxInfo parseState(const std::string& text) {
  auto j = nlohmann::json::parse(text);
  SandboxInfo s;
  s.dir = j.at("dir");
  s.sshPort = j.at("ssh_port");
  s.sshPortRekeyed = j.at("ssh_port_rekeyed");
  s.hostKeyAPub = j.at("host_key_a_pub");
  s.hostKeyBPub = j.at("host_key_b_pub");
  s.clientKey = j.at("client_key");
  s.httpPort = j.at("http_port");
  s.http2Port = j.at("http2_port");
  s.httpsPort = j.at("https_port");
  s.httpsWrongPort = j.at("https_wrong_port");
  s.proxyPort = j.at("proxy_port");
  s.caFile = j.at("ca_file");
  s.hostHome = j.at("host_home");
  s.hostBin = j.at("host_bin");
  s.requestsLog = j.at("requests_log");
  s.proxyLog = j.at("proxy_log");
  s.scenariosDir = j.at("scenarios_dir");
  s.pid = j.at("pid");
  s.linkPort = j.at("link_port");
  s.linkHttpPort = j.at("link_http_port");
  s.httpUrl = "http://127.0.0.1:" + std::to_string(s.httpPort);
  s.http2Url = "http://127.0.0.2:" + std::to_string(s.http2Port);
  s.httpsUrl = "https://127.0.0.1:" + std::to_string(s.httpsPort);
  s.httpsWrongUrl = "https://127.0.0.1:" + std::to_string(s.httpsWrongPort);
  s.proxyUrl = "http://127.0.0.1:" + std::to_string(s.proxyPort);
  s.linkHttpUrl = "http://127.0.0.1:" + std::to_string(s.linkHttpPort);
  return s;
}

// Starts sandbox.py and waits for its state.json; the failure text when it
// does not come up.
std::string startSandbox(SandboxProcess& p) {
  // mkdtemp fills in the XXXXXX in place. base is recorded right away so that the destructor
  // removes the folder even when a later step fails.
  std::string pattern = tempFolder() + "/korvane-sandbox-XXXXXX";
  if (!::mkdtemp(pattern.data())) return "cannot create a folder for the sandbox";
  p.base = pattern;
  const std::string dir = p.base + "/run";
  const std::string errorLog = p.base + "/sandbox.log";
  UniqueFile errors(::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Result<Pipe> madeIn = makePipe();
  Result<Pipe> madeOut = makePipe();
  if (!errors.valid()) return "cannot create " + errorLog;
  if (!madeIn || !madeOut) {
    // Reports the input pipe's error when both pipes failed.
    return "cannot wire the sandbox: " + (madeIn ? madeOut.error() : madeIn.error());
  }
  Pipe in = std::move(*madeIn);
  Pipe out = std::move(*madeOut);
  Wiring wiring;
  wiring.in = Wire::File;
  // The sandbox reads from the input pipe and writes its answers into the output pipe. Its error
  // output goes to sandbox.log, whose text is included when starting fails.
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
  // Only this side's ends are kept: the write end of the sandbox's input, and the read end of its
  // output.
  p.control = std::move(in.write);
  p.replies = std::move(out.read);

  // Each round checks for state.json, then waits up to 50 ms for the child to exit; that wait also
  // paces the loop. The loop ends with parsed state, with the sandbox's exit status and log, or
  // after thirty seconds with the log.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const std::string state = dir + "/state.json";
  for (;;) {
    if (auto text = readWholeFile(state, kFileLimit)) {
      try {
        p.info = parseState(*text);
        return "";
      } catch (const std::exception& e) {
        return "unreadable " + state + ": " + e.what();
      }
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

std::string lowered(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An entry without "=" is its own name.
std::string nameOf(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

void removeNamed(std::vector<std::string>& env, const std::string& name) {
  std::erase_if(env, [&](const std::string& e) { return nameOf(e) == name; });
}

// Starts from this test process's environment. It removes the variables that would lead korvane to
// the real home, temp folder, service or certificates, and every proxy variable whatever its case.
// Then it adds the chosen HOME and TMPDIR and the service URL, which defaults to the sandbox's
// HTTP service. Each set entry replaces any same-named one, so {"PATH=/x"} leaves exactly one
// PATH. drop runs last and so removes names even when set added them.
std::vector<std::string> buildEnvironment(const KorvaneEnv& k) {
  static const char* const kLeaky[] = {"HOME",          "TMPDIR",       "KORVANE_API_URL",
                                       "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"};
  static const char* const kProxies[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const char* name : kLeaky) removeNamed(env, name);
  std::erase_if(env, [](const std::string& e) {
    const std::string name = lowered(nameOf(e));
    for (const char* proxy : kProxies) {
      if (name == proxy) return true;
    }
    return false;
  });
  if (!k.home.empty()) env.push_back("HOME=" + k.home);
  if (!k.tmpDir.empty()) env.push_back("TMPDIR=" + k.tmpDir);
  // sandbox() starts the sandbox when needed and throws if it could not start.
  env.push_back("KORVANE_API_URL=" + (k.apiUrl.empty() ? sandbox().httpUrl : k.apiUrl));
  for (const auto& entry : k.set) {
    removeNamed(env, nameOf(entry));
    env.push_back(entry);
  }
  for (const auto& name : k.drop) removeNamed(env, name);
  return env;
}

}  // namespace

// Concurrent first callers wait on the lock while one of them starts the sandbox. Afterwards every
// call returns the same info or throws the same failure.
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

// Sends one command line and reads one answer line within sixty seconds. "ok\n" gives an empty
// string. "ok <text>\n" gives the text without its newline, so "ok 3\n" gives "3". Any other
// answer, or no answer, records a test failure and gives nullopt.
std::optional<std::string> sandboxAsk(const std::string& command) {
  // Called before taking the lock, because sandbox() takes the same mutex itself.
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
  while (answer.find('\n') == std::string::npos) {
    // Waits at most 100 ms a round, so the deadline is checked even when no answer comes.
    pollfd fd{static_cast<int>(p.replies.get()), POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || ::poll(&fd, 1, 100) < 0) break;
    char c;
    // Reading one byte at a time leaves anything after the newline unread. End of file or a read
    // error ends the wait with what has arrived so far.
    if (fd.revents != 0 && readSome(p.replies.get(), &c, 1) != 1) break;
    if (fd.revents != 0) answer += c;
  }
  if (answer == "ok\n") return "";
  if (answer.starts_with("ok ")) return answer.substr(3, answer.size() - 4);
  ADD_FAILURE() << "sandbox control " << command << ": " << (answer.empty() ? "no answer" : answer);
  return std::nullopt;
}

bool sandboxControl(const std::string& command) {
  return sandboxAsk(command).has_value();
}

// Fills connections, upBytes and downBytes from "key=value" words. Unknown keys and words without
// "=" are skipped. A failed command leaves every field at its default, and std::stoll throws on a
// value that is not a number.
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

// Applies the link settings for this object's lifetime; the destructor puts the link back with
// link-reset.
LinkShape::LinkShape(const std::string& settings) {
  sandboxControl(settings.empty() ? "link-set" : "link-set " + settings);
}

LinkShape::~LinkShape() {
  sandboxControl("link-reset");
}

// A new, uniquely named folder under tempFolder(); throws when it cannot be created.
TempDir::TempDir(const std::string& prefix) {
  std::string pattern = tempFolder() + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // Tests take permissions away; give them back so that everything goes.
  std::error_code ignored;
  // Directories are visited before the iterator descends into them, so the owner rights added here
  // let it enter and list their content. Symlinked folders are skipped so that nothing outside is
  // changed. Errors are ignored so that cleanup goes as far as it can.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const {
  return joinPath(path_, name);
}

// Gives the fake user a token file and the sandbox's client key as its ident file, both mode 0600
// under .korvane, plus an empty tmp folder. writeFile creates .korvane on the way.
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

// apiUrl stays empty here, so buildEnvironment points korvane at the sandbox's HTTP service.
KorvaneEnv userEnv(const UserHome& user) {
  KorvaneEnv env;
  env.home = user.path();
  env.tmpDir = user.tmpDir();
  return env;
}

// Standard input is the null device; standard output and error each go into a pipe read by pump.
// If a pipe or the spawn fails, a test failure is recorded and the child stays unstarted, and
// finish then returns the empty result.
CapturedRun::CapturedRun(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                         const std::string& cwd)
    : program_(argv.empty() ? "" : argv[0]) {
  Result<Pipe> madeOut = makePipe();
  Result<Pipe> madeErr = makePipe();
  if (!madeOut || !madeErr) {
    ADD_FAILURE() << (madeOut ? madeErr.error() : madeOut.error());
    return;
  }
  Pipe out = std::move(*madeOut);
  Pipe err = std::move(*madeErr);
  Wiring wiring;
  wiring.in = Wire::Null;
  wiring.out = Wire::File;
  wiring.outFile = out.write.get();
  wiring.err = Wire::File;
  wiring.errFile = err.write.get();
  child_ = Child::spawn(argv, wiring, env, cwd);
  if (!child_.started()) {
    ADD_FAILURE() << child_.error();
    return;
  }
  out_ = std::move(out.read);
  err_ = std::move(err.read);
}

// One poll round of at most wait. Whatever arrives is appended to out or err. A stream whose read
// gives nothing, at its end or on error, is closed and skipped in later rounds. Returns false only
// when both streams are closed; a round in which nothing happened returns true.
bool CapturedRun::pump(std::chrono::milliseconds wait) {
  UniqueFile* files[2] = {&out_, &err_};
  std::string* sinks[2] = {&result_.out, &result_.err};
  pollfd fds[2];
  for (int i = 0; i < 2; ++i) fds[i] = {static_cast<int>(files[i]->get()), POLLIN, 0};
  if (fds[0].fd < 0 && fds[1].fd < 0) return false;
  if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[65536];
    std::int64_t n = readSome(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else {
      files[i]->reset();
    }
  }
  return out_.valid() || err_.valid();
}

// Looks only at standard output, collected over all calls so far. Returns false at the deadline,
// or when both streams have closed without the text.
bool CapturedRun::waitForOutput(const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (result_.out.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !pump(50ms)) return false;
  }
  return true;
}

// Collects output until both streams close or the deadline passes. Then it takes the exit status
// within the time left, or kills the child and records a failure.
RunResult CapturedRun::finish(std::chrono::seconds timeout) {
  if (!child_.started()) return result_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The outputs end when the child and everything it started have closed them;
  // a leftover holding them open gets a short grace once the child has ended.
  std::optional<std::chrono::steady_clock::time_point> graceEnd;
  while (std::chrono::steady_clock::now() < deadline && pump(50ms)) {
    // waitFor(0ms) only checks whether the child has exited; the first time it has, a five-second
    // grace starts.
    if (!graceEnd && child_.waitFor(0ms)) graceEnd = std::chrono::steady_clock::now() + 5s;
    if (graceEnd && std::chrono::steady_clock::now() > *graceEnd) break;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A deadline already passed gives a zero wait rather than a negative one.
  if (auto status = child_.waitFor(std::max(left, 0ms))) {
    result_.status = status->code;
  } else {
    child_.stop(true);
    result_.status = child_.wait().code;
    ADD_FAILURE() << program_ << " still running after " << timeout.count() << " s; killed";
  }
  out_.reset();
  err_.reset();
  return result_;
}

std::vector<std::string> korvaneEnvironment(const KorvaneEnv& env) {
  return buildEnvironment(env);
}

// The constructor spawns the child at once, so the environment only needs to live until it
// returns.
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

// BatchMode makes ssh fail instead of prompting for anything.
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

// Allows sixty seconds. A non-zero status records a failure, and the output is still returned.
std::string runOnHost(const std::string& command) {
  RunResult r = CapturedRun(sshToHost(sandbox().sshPort, command)).finish(std::chrono::seconds(60));
  if (r.status != 0) {
    ADD_FAILURE() << "on the host, status " << r.status << ": " << command << "\n" << r.err;
  }
  return r.out;
}

void setScenario(const std::string& name, const nlohmann::json& scenario) {
  const SandboxInfo& s = sandbox();
  // Written aside and renamed: the service reads scenarios on every request.
  const std::string path = joinPath(s.scenariosDir, name + ".json");
  // The temporary file sits beside the target, so the rename stays within one folder.
  writeFile(path + ".tmp", scenario.dump(), 0644);
  std::filesystem::rename(path + ".tmp", path);
}

// The log holds one JSON object per line. Blank lines are skipped, and a line that is not JSON
// makes parse throw.
std::vector<nlohmann::json> serviceRequests() {
  std::vector<nlohmann::json> requests;
  std::istringstream lines(readFile(sandbox().requestsLog));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) requests.push_back(nlohmann::json::parse(line));
  }
  return requests;
}

void clearServiceRequests() {
  // The service appends with O_APPEND, so truncating in place is safe.
  std::filesystem::resize_file(sandbox().requestsLog, 0);
}

// Headers are [name, value] pairs; the first pair whose name matches, ignoring case, gives the
// value.
std::optional<std::string> requestHeader(const nlohmann::json& request, const std::string& name) {
  for (const auto& header : request.at("headers")) {
    if (lowered(header.at(0).get<std::string>()) == lowered(name)) return header.at(1);
  }
  return std::nullopt;
}

// Decodes standard base64 by adding six bits per character and emitting a byte whenever eight are
// ready. The first character outside the alphabet, such as "=" padding, ends the decoding.
// Example: "aGk=" gives 26 and 6, whose top eight bits are 104, "h"; then 36 completes 105, "i";
// "=" stops, so the result is "hi".
std::string requestBody(const nlohmann::json& request) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : request.at("body_b64").get<std::string>()) {
    auto at = kAlphabet.find(c);
    if (at == std::string::npos) break;
    bits = (bits << 6) | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// A missing or unreadable file gives "", the same as an empty one.
std::string readFile(const std::string& path) {
  return readWholeFile(path, kFileLimit).value_or("");
}

// Creates the parent folders and writes the file with mode 0600. Only after the content is written
// does fchmod set the requested mode, which the umask does not alter. A failure to create or write
// is recorded as a test failure, and the mode is then left at 0600.
void writeFile(const std::string& path, const std::string& content, int mode) {
  std::error_code ignored;
  std::filesystem::create_directories(parentFolder(path), ignored);
  UniqueFile file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file.valid()) {
    ADD_FAILURE() << "cannot create " << path << ": " << lastErrorText();
    return;
  }
  if (Status written = writeAll(file.get(), content.data(), content.size()); !written) {
    ADD_FAILURE() << "cannot write " << path << ": " << written.error();
    return;
  }
  ::fchmod(static_cast<int>(file.get()), static_cast<mode_t>(mode));
}
