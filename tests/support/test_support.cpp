/*
 * Process and file helpers for the tests: UTF-8 paths, text splitting and reading, throwaway
 * folders, repeatable noise, and CapturedRun, which spawns a child with both outputs on pipes and
 * collects them into a RunResult. A CapturedRun is made, may be polled with waitForOutput or
 * waitUntil while the child runs, and then finish() takes the exit status and closes the pipes;
 * capture() does all of it in one call. scrubbedEnvironment builds the environment the runs start
 * from by dropping HOME, TMPDIR and the service variables from this process's own.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>

#include "base/text.h"
#include "os/files.h"

namespace korvane {

using namespace std::chrono_literals;

namespace {

// 1 GiB cap on the files readFile and testScript read.
constexpr std::size_t kFileLimit = std::size_t{1} << 30;

}  // namespace

std::filesystem::path fsPath(const std::string& path) {
  // The bytes are copied into a u8string so the path is taken as UTF-8 whatever the narrow
  // encoding is, which matters on Windows.
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> splitText(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::istringstream in(text);
  // getline drops a final empty piece: "a,b," gives {"a", "b"}, "a,,b" keeps the empty middle
  // piece, and "" gives no pieces.
  for (std::string piece; std::getline(in, piece, separator);) pieces.push_back(piece);
  return pieces;
}

std::string readAll(NativeFile file) {
  std::string out;
  char buffer[65536];
  // Stops when readSome returns 0 or less, so a read error ends the loop quietly with what was
  // read so far.
  for (std::int64_t n; (n = readSome(file, buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TempFolder::TempFolder(const std::string& prefix) {
  std::random_device random;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Six characters from 36 letters per try; create_directory returns false on a name that exists,
  // so a clash just tries again, up to 100 times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    std::string candidate = joinPath(tempFolder(), name);
    std::error_code error;
    if (std::filesystem::create_directory(fsPath(candidate), error)) {
      // Owner-only access; a failure here is ignored and the folder is used anyway.
      std::filesystem::permissions(fsPath(candidate), std::filesystem::perms::owner_all, error);
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no free folder name " + prefix + "XXXXXX under " + tempFolder());
}

TempFolder::~TempFolder() {
  // The constructor either sets path_ or throws, so a destroyed TempFolder always has a path to
  // remove.
  removeTree(path_);
}

std::string TempFolder::file(const std::string& name) const {
  return joinPath(path_, name);
}

std::string readFile(const std::string& path) {
  // A file that is missing, unreadable or over the cap reads as "", the same as an empty file.
  return readWholeFile(path, kFileLimit).value_or("");
}

std::string noiseBytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    // An xorshift step; each byte is bits 24 to 31 of the state, so the same seed always gives the
    // same bytes, and seed 0 stays 0 and gives only zero bytes.
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

std::string testScript(const std::string& name) {
  // KORVANE_SOURCE_DIR is joined to the literal at compile time, so scripts are read from the
  // source tree, not the build folder.
  Result<std::string> text = readWholeFile(KORVANE_SOURCE_DIR "/tests/scripts/" + name, kFileLimit);
  if (!text) ADD_FAILURE() << "test script " << name << ": " << text.error();
  return text.value_or("");
}

CapturedRun::CapturedRun(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                         const std::string& cwd)
    : program_(argv.empty() ? "" : argv[0]) {
  // On a failure here nothing is spawned and child_ stays unstarted, so finish() returns the empty
  // result_ at once.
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

bool CapturedRun::waitForOutput(const std::string& text, std::chrono::seconds timeout) {
  return waitUntil([&](const RunResult& r) { return r.out.find(text) != std::string::npos; },
                   timeout);
}

bool CapturedRun::waitUntil(const std::function<bool(const RunResult&)>& seen,
                            std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is checked before each pump, so one already met returns true at once; false once
  // the deadline passes or pump reports false.
  while (!seen(result_)) {
    if (std::chrono::steady_clock::now() > deadline || !pump(50ms)) return false;
  }
  return true;
}

RunResult CapturedRun::finish(std::chrono::seconds timeout) {
  if (!child_.started()) return result_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The outputs end when the child and everything it started have closed them;
  // a leftover holding them open gets a short grace once the child has ended.
  std::optional<std::chrono::steady_clock::time_point> graceEnd;
  while (std::chrono::steady_clock::now() < deadline && pump(50ms)) {
    // Once the child has exited, the loop allows 5 s more, e.g. for a process it started that
    // still holds the outputs open.
    if (!graceEnd && child_.waitFor(0ms)) graceEnd = std::chrono::steady_clock::now() + 5s;
    if (graceEnd && std::chrono::steady_clock::now() > *graceEnd) break;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A negative remainder is clamped to 0, so a passed deadline just polls once before the kill.
  if (auto status = child_.waitFor(std::max(left, 0ms))) {
    result_.status = status->code;
  } else {
    child_.stop(true);
    result_.status = child_.wait().code;
    ADD_FAILURE() << program_ << " still running after " << timeout.count() << " s; killed";
  }
  // The read ends are closed here, after the last pump has run.
  out_.reset();
  err_.reset();
  return result_;
}

RunResult capture(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                  const std::string& cwd, std::chrono::seconds timeout) {
  return CapturedRun(argv, env, cwd).finish(timeout);
}

std::vector<std::string> scrubbedEnvironment() {
  // Names are lowercased before comparing, so "Home" and "HOME" are both dropped; an entry without
  // '=' is compared as a whole.
  std::vector<std::string> scrubbed{"home", "tmpdir"};
  for (const char* name : kServiceVariables) scrubbed.push_back(asciiLower(name));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = asciiLower(entry.substr(0, entry.find('=')));
    if (std::find(scrubbed.begin(), scrubbed.end(), name) == scrubbed.end()) env.push_back(entry);
  }
  return env;
}

}  // namespace korvane
