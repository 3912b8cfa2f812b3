// Small helpers shared by the end-to-end suites of the workspace run: project
// folders written from a list, the console's step lines and the remote output
// between the banners, what a run leaves behind on the host, and a host tar
// that answers the result fetch as a hostile or failing host would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "os/files.h"
#include "sandbox.h"
#include "ui/progress.h"

namespace korvane {

// One file of a project: its path relative to the project folder.
struct ProjectFile {
  std::string name;
  std::string content;
  int mode = 0644;
};

inline void writeProject(const std::string& folder, const std::vector<ProjectFile>& files) {
  std::filesystem::create_directories(folder);
  for (const auto& f : files) writeFile(joinPath(folder, f.name), f.content, f.mode);
}

// korvane with its standard output on a terminal pane of the given width, in
// cwd (empty: this program's folder).
inline RunResult runOnTerminal(int columns, const std::vector<std::string>& args,
                               const KorvaneEnv& env, const std::string& cwd = "") {
  std::vector<std::string> argv{"python3", KORVANE_SOURCE_DIR "/tests/scripts/on_terminal.py",
                                std::to_string(columns), KORVANE_BINARY_DIR "/korvane"};
  argv.insert(argv.end(), args.begin(), args.end());
  KorvaneEnv terminal = env;
  terminal.set.push_back("TERM=xterm");
  terminal.drop.push_back("CLICOLOR_FORCE");
  const std::vector<std::string> environment = korvaneEnvironment(terminal);
  return capture(argv, &environment, cwd, std::chrono::seconds(60));
}

// The start of a step's completion line (ok) or failure line, up to its message.
inline std::string stepStart(int step, bool ok = true) {
  return "\x1b[34m [" + std::to_string(step) + "/6] " + (ok ? "\x1b[32m" : "\x1b[31m");
}

// A step's completion line (ok) or failure line with this message, up to the
// elapsed time.
inline std::string stepLine(int step, const std::string& message, bool ok = true) {
  return stepStart(step, ok) + message + "\x1b[0m (";
}

// The message of a step's failure line; empty when the step did not fail.
inline std::string failureMessage(const std::string& out, int step) {
  const std::string start = stepStart(step, false);
  auto at = out.find(start);
  if (at == std::string::npos) return "";
  at += start.size();
  return out.substr(at, out.find("\x1b[0m", at) - at);
}

// What the remote run printed: the console output between the two banners;
// nothing when the banners are not both there.
inline std::optional<std::string> gpuOutput(const std::string& out) {
  const std::string open = openingBanner(), close = closingBanner();
  auto begin = out.find(open);
  if (begin == std::string::npos) return std::nullopt;
  begin += open.size();
  auto end = out.find(close, begin);
  if (end == std::string::npos) return std::nullopt;
  return out.substr(begin, end - begin);
}

// The value that the remote program printed on a line "<key> <value>".
inline std::string printedValue(const std::string& out, const std::string& key) {
  auto at = out.find("\n" + key + " ");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return out.substr(at, out.find('\n', at) - at);
}

// The files that a run keeps beside its remote folder.
inline const char* const kBesideRunDir[] = {".tar.gz",     ".stamp",   ".out",  ".status",
                                            ".pid",        ".follow",  ".lock", ".started",
                                            ".status.new", ".present", ".nb",   ".sync"};

// Which of a run's remote folder, its uploaded archive and the other files
// beside it are still on the host.
inline std::string leftOnHost(const std::string& runDir) {
  if (!runDir.starts_with("/tmp/kv_")) return "not a run folder: " + runDir;
  std::string names = runDir;
  for (const char* beside : kBesideRunDir) names += " " + runDir + beside;
  return runOnHost("ls -d " + names + " 2>/dev/null; true");
}

// A run whose results did not arrive said in its red line that they are still
// in runDir on host #1, and they are; the folder and the files beside it are
// then removed.
inline void expectResultsStillOnHost(const std::string& out, const std::string& runDir) {
  EXPECT_TRUE(contains(out, "\x1b[31mThe results are still on the GPU host 127.0.0.1:" +
                                std::to_string(sandbox().sshPort) + " in " + runDir + "; "))
      << out;
  ASSERT_TRUE(runDir.starts_with("/tmp/kv_")) << "not a run folder: " << runDir;
  EXPECT_TRUE(contains(leftOnHost(runDir), runDir + "\n")) << leftOnHost(runDir);
  runOnHost("rm -rf " + runDir + "*");
}

// "line 1" to "line <count>", as the counting programs of the long runs
// print them, line by line.
inline std::vector<std::string> counterLines(int count) {
  std::vector<std::string> lines;
  for (int i = 1; i <= count; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

// The names in a local folder (for instance the run's TMPDIR), sorted.
inline std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(folder, ignored)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The GPU host's tar, replaced while it lives for a run whose folder holds the
// file hostile-case (see tests/scripts/hostile_tar.sh): its result fetch is
// answered by hostile_archive.py, made there and then with Python's tarfile
// module. Every other call goes to the real tar.
class HostileHostTar {
 public:
  HostileHostTar() {
    const std::string bin = sandbox().hostBin;
    writeFile(joinPath(bin, "tar"), testScript("hostile_tar.sh"), 0755);
    writeFile(joinPath(bin, "hostile_archive.py"), testScript("hostile_archive.py"));
  }
  HostileHostTar(const HostileHostTar&) = delete;
  HostileHostTar& operator=(const HostileHostTar&) = delete;
  ~HostileHostTar() {
    const std::string bin = sandbox().hostBin;
    EXPECT_TRUE(removeFile(joinPath(bin, "tar")));
    EXPECT_TRUE(removeFile(joinPath(bin, "hostile_archive.py")));
  }
};

}  // namespace korvane
