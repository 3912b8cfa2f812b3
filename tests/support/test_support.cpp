#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>

#include "os/files.h"

namespace korvane {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFileLimit = std::size_t{1} << 30;

}  // namespace

std::filesystem::path fsPath(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TempFolder::TempFolder(const std::string& prefix) {
  std::random_device random;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    std::string candidate = joinPath(tempFolder(), name);
    std::error_code error;
    if (std::filesystem::create_directory(fsPath(candidate), error)) {
      std::filesystem::permissions(fsPath(candidate), std::filesystem::perms::owner_all, error);
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no free folder name " + prefix + "XXXXXX under " + tempFolder());
}

TempFolder::~TempFolder() {
  removeTree(path_);
}

std::string TempFolder::file(const std::string& name) const {
  return joinPath(path_, name);
}

std::string readFile(const std::string& path) {
  return readWholeFile(path, kFileLimit).value_or("");
}

std::string noiseBytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

std::string testScript(const std::string& name) {
  Result<std::string> text = readWholeFile(KORVANE_SOURCE_DIR "/tests/scripts/" + name, kFileLimit);
  if (!text) ADD_FAILURE() << "test script " << name << ": " << text.error();
  return text.value_or("");
}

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

bool CapturedRun::waitForOutput(const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (result_.out.find(text) == std::string::npos) {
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
    if (!graceEnd && child_.waitFor(0ms)) graceEnd = std::chrono::steady_clock::now() + 5s;
    if (graceEnd && std::chrono::steady_clock::now() > *graceEnd) break;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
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

RunResult capture(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                  const std::string& cwd, std::chrono::seconds timeout) {
  return CapturedRun(argv, env, cwd).finish(timeout);
}

std::vector<std::string> scrubbedEnvironment() {
  std::vector<std::string> scrubbed{"home", "tmpdir"};
  for (const char* name : kServiceVariables) scrubbed.push_back(lowered(name));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = lowered(entry.substr(0, entry.find('=')));
    if (std::find(scrubbed.begin(), scrubbed.end(), name) == scrubbed.end()) env.push_back(entry);
  }
  return env;
}

}  // namespace korvane
