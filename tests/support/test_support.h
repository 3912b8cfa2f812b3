// What every test suite may use, on every platform: results compared in one
// expectation, temporary folders, files written and read whole, children run
// with their output captured, and the environment with nothing of the
// developer's own settings in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "os/child.h"

namespace korvane {

// The error of a result, or empty text when it holds a value: for comparing
// outcomes in one expectation.
template <class T>
std::string errorOf(const Result<T>& result) {
  return result ? std::string() : result.error();
}

// The standard library's name for a path in the program's UTF-8 text.
std::filesystem::path fsPath(const std::string& path);

// Whether text holds part anywhere.
bool contains(const std::string& text, const std::string& part);

// The pieces of text between separators, as std::getline cuts them: a
// separator at the end gives no empty last piece.
std::vector<std::string> splitText(const std::string& text, char separator = '\n');

// Everything readable from a native file (a pipe's read end, say) until its end.
std::string readAll(NativeFile file);

// A fresh folder under the system's temporary folder, for its owner alone,
// removed with everything in it on destruction (permissions that a test took
// away are given back first). Throws std::runtime_error when none can be made.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "korvane-test-");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Creates a folder and the missing folders above it (paths beyond Windows'
// classic length limit included); adds a test failure when it cannot.
void makeFolders(const std::string& path);

// Removes a folder with everything in it, read-only files and folders without
// permissions included; nothing when it is not there.
void removeTree(const std::string& path);

// Writes a file (creating its missing parent folders) with the permission bits
// mode; on Windows the mode decides only whether the file is read-only. Adds a
// test failure when it cannot.
void writeFile(const std::string& path, const std::string& content, int mode = 0644);

// The whole content of a file; empty text when it cannot be read.
std::string readFile(const std::string& path);

// Deterministic bytes that no compressor can shrink.
std::string noiseBytes(std::size_t size, std::uint64_t seed = 88172645463325252ull);

// The text of a script under tests/scripts (the programs that tests hand to
// a shell, Python or the GPU host); adds a test failure when it cannot be read.
std::string testScript(const std::string& name);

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
  // The same, until seen holds for the output read so far.
  bool waitUntil(const std::function<bool(const RunResult&)>& seen, std::chrono::seconds timeout);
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

// Runs a child to its end with both outputs captured:
// CapturedRun(argv, env, cwd).finish(timeout).
RunResult capture(const std::vector<std::string>& argv,
                  const std::vector<std::string>* env = nullptr, const std::string& cwd = "",
                  std::chrono::seconds timeout = std::chrono::seconds(120));

// Every variable that steers the ticket service client: the service's address,
// the proxies (both letter cases) and the certificate authorities. Tests clear
// them so that nothing of the developer's own settings takes part.
inline constexpr const char* kServiceVariables[] = {
    "KORVANE_API_URL", "HTTP_PROXY",    "http_proxy",   "HTTPS_PROXY",
    "https_proxy",     "NO_PROXY",      "no_proxy",     "ALL_PROXY",
    "all_proxy",       "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE",
};

// This program's environment ("NAME=value" entries) without HOME, TMPDIR and
// the kServiceVariables (the proxies in any letter case): where a test's child
// starts from.
std::vector<std::string> scrubbedEnvironment();

}  // namespace korvane
