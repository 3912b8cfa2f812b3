// What a run has to leave as it was, whatever goes wrong: the user's files, the
// temporary folder, the local process table and the GPU host's. Shared by the
// fault, interrupt and hostile-input suites. The sandbox's GPU host runs on
// this machine, so its processes and files are looked at here directly.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "os/files.h"
#include "sandbox.h"

namespace korvane {

namespace fault_checks {

// Every entry below root, links not followed, described by its kind,
// permission bits and content (a link by its target).
inline std::map<std::string, std::string> snapshotTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path& p = it->path();
    fs::file_status s = it->symlink_status(ec);
    std::string mode = std::to_string(static_cast<int>(s.permissions()) & 0777);
    std::string what;
    if (fs::is_symlink(s)) {
      what = "link -> " + fs::read_symlink(p, ec).string();
    } else if (fs::is_directory(s)) {
      what = "folder " + mode;
    } else if (fs::is_regular_file(s)) {
      std::uintmax_t size = fs::file_size(p, ec);
      // Content by hash: snapshots of large files stay small.
      std::string content = size <= (std::uintmax_t{1} << 28) ? readFile(p.string()) : "";
      what = "file " + mode + " " + std::to_string(size) + " " +
             std::to_string(std::hash<std::string>{}(content));
    } else {
      what = "special " + mode;
    }
    entries[p.lexically_relative(root).string()] = what;
  }
  return entries;
}

// Every entry of before is still below root, as it was; entries added since
// are not looked at.
inline void expectKept(const std::map<std::string, std::string>& before, const std::string& root) {
  std::map<std::string, std::string> now = snapshotTree(root);
  for (const auto& [name, what] : before) {
    auto at = now.find(name);
    if (at == now.end()) {
      ADD_FAILURE() << "lost: " << name;
    } else if (at->second != what) {
      ADD_FAILURE() << "changed: " << name << " was " << what << ", now " << at->second;
    }
  }
}

// A mark for one korvane run's environment ("NAME=value"): every process that
// the run starts inherits it, wherever it ends up in the process tree, and no
// process of the GPU host's has it.
inline std::string newRunMark() {
  std::random_device rd;
  return "KORVANE_TEST_RUN=" + std::to_string(rd()) + std::to_string(rd());
}

inline std::string procText(int pid, const char* what) {
  std::string text = readFile("/proc/" + std::to_string(pid) + "/" + what);
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

inline std::vector<int> allProcesses() {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    int pid = std::atoi(e->d_name);
    if (pid > 0 && pid != ::getpid()) pids.push_back(pid);
  }
  if (proc) ::closedir(proc);
  return pids;
}

inline bool isMarked(int pid, const std::string& mark) {
  // The environment is read as NUL-separated entries made spaces.
  return (" " + procText(pid, "environ")).find(" " + mark + " ") != std::string::npos;
}

// The living processes that carry the mark (a zombie shows no environment).
inline std::vector<int> processesMarked(const std::string& mark) {
  std::vector<int> found;
  for (int pid : allProcesses()) {
    if (isMarked(pid, mark)) found.push_back(pid);
  }
  return found;
}

// No process of the run is left, allowing a moment for one that is ending.
inline void expectNoProcessLeft(const std::string& mark) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<int> left;
  while (!(left = processesMarked(mark)).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int pid : left) ADD_FAILURE() << "left running: " << pid << " " << procText(pid, "cmdline");
}

// The run's remote folder, read from the command line of the run's first ssh
// that names one; empty when none does within the timeout.
inline std::string remoteRunDirOf(const std::string& mark, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (int pid : processesMarked(mark)) {
      std::string cmdline = procText(pid, "cmdline");
      auto at = cmdline.find("/tmp/kv_");
      if (at == std::string::npos) continue;
      auto end = cmdline.find_first_not_of("/tmpkv_0123456789abcdef", at);
      return cmdline.substr(at, (end == std::string::npos ? cmdline.size() : end) - at);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return "";
}

// Whether the process works in dir or below it (or did, before it was removed).
inline bool worksIn(int pid, const std::string& dir) {
  std::string cwd = readLinkTarget("/proc/" + std::to_string(pid) + "/cwd").value_or("");
  return cwd == dir || cwd.starts_with(dir + "/") || cwd.starts_with(dir + " (deleted)");
}

// Processes on the GPU host that work in runDir or name it in their command
// line; korvane's own are left out.
inline std::vector<std::string> hostProcessesOf(const std::string& runDir,
                                                const std::string& mark) {
  std::vector<std::string> found;
  if (runDir.empty()) return found;
  for (int pid : allProcesses()) {
    std::string cmdline = procText(pid, "cmdline");
    if ((worksIn(pid, runDir) || cmdline.find(runDir) != std::string::npos) &&
        !isMarked(pid, mark)) {
      found.push_back(std::to_string(pid) + " " + cmdline);
    }
  }
  return found;
}

// Those of the process ids (separated by spaces) that are alive on the GPU
// host, zombies that their parent has yet to collect not counted.
inline std::string livingOnHost(const std::string& pids) {
  return runOnHost("for p in " + pids +
                   "; do s=$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null) && [ \"$s\" != Z ] && "
                   "echo $p; done; true");
}

// A program that says where it runs, in red and without resetting the colour,
// once it has left its process ids in the working folder: its shell's and that
// of a child that would outlive it.
inline const ProjectFile kSleeper = {"run.sh",
                                     "echo $$ > pid\n"
                                     "echo partial > partial.txt\n"
                                     "sleep 300 &\n"
                                     "echo $! > sleeper\n"
                                     "printf '\\033[31mRUNNING %s\\n' \"$(pwd)\"\n"
                                     "wait\n"};

// The process ids that kSleeper left in runDir, separated by a space.
inline std::string sleeperPids(const std::string& runDir) {
  std::string pids = runOnHost("echo $(cat " + runDir + "/pid " + runDir + "/sleeper)");
  return pids.substr(0, pids.find('\n'));
}

// Waits until cond holds, checking every 20 ms; false after the timeout.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The size of a file, 0 when it is not there.
inline std::uintmax_t sizeOf(const std::string& path) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// A user, a project folder and a mark for the runs of one test, and what those
// runs must leave as they were.
class RunFixture : public ::testing::Test {
 protected:
  // Whatever the test's runs left on the host, korvane's doing or the test's
  // (a failed check ends a test early), goes when the test ends.
  ~RunFixture() override {
    for (const std::string& dir : runDirs_) {
      for (int pid : allProcesses()) {
        if (worksIn(pid, dir)) ::kill(pid, SIGKILL);
      }
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
      for (const char* beside : kBesideRunDir) std::filesystem::remove_all(dir + beside, ignored);
    }
  }

  // The run's remote folder (remoteRunDirOf), cleared at the test's end.
  std::string runDirOf(const std::string& mark, std::chrono::seconds timeout) {
    std::string dir = remoteRunDirOf(mark, timeout);
    if (!dir.empty()) runDirs_.push_back(dir);
    return dir;
  }

  // The run's environment, marked with mark (by default the test's own).
  KorvaneEnv env(const std::string& mark) const {
    KorvaneEnv e = userEnv(user_);
    e.set.push_back(mark);
    return e;
  }
  KorvaneEnv env() const { return env(mark_); }

  std::string projectPath() const { return work_.file("proj"); }

  // Adds the files to the project folder and takes its snapshot.
  std::string project(const std::vector<ProjectFile>& files) {
    writeProject(projectPath(), files);
    before_ = snapshotTree(projectPath());
    return projectPath();
  }

  // Waits until the merge has written more than 1 MiB of a fetched file into
  // the project folder, under the hidden name it keeps until the file is whole.
  bool waitForFetch(std::chrono::seconds timeout) {
    return waitUntil(
        [&] {
          for (const std::string& name : namesIn(projectPath())) {
            if (name.starts_with(".korvane-") &&
                sizeOf(joinPath(projectPath(), name)) > (1 << 20)) {
              return true;
            }
          }
          return false;
        },
        timeout);
  }

  // A run of a project whose 48 MiB of incompressible data take a while to
  // upload, started and waited for until more than 1 MiB has reached the host;
  // runDir is its remote folder. Adds a test failure and returns nothing when
  // it does not get that far.
  struct Upload {
    CapturedRun run;
    std::string runDir;
  };
  std::optional<Upload> startUpload() {
    writeFile(joinPath(projectPath(), "weights.bin"), noiseBytes(48 << 20));
    std::string proj = project({{"main.py", "print('never runs')\n"}});
    Upload upload{startKorvane({proj}, env()), runDirOf(mark_, std::chrono::seconds(20))};
    if (upload.runDir.empty()) {
      ADD_FAILURE() << "the run did not start on the host";
      return std::nullopt;
    }
    if (!waitUntil([&] { return sizeOf(upload.runDir + "/weights.bin") > (1 << 20); },
                   std::chrono::seconds(30))) {
      ADD_FAILURE() << "the upload did not get under way";
      return std::nullopt;
    }
    return upload;
  }

  // The project's files are as the snapshot says, nothing is left in the
  // run's temporary folder nor, in .korvane, a shared connection's folder or
  // an ssh log, and no process carries mark.
  void expectNothingLeft(const std::string& mark) {
    expectKept(before_, projectPath());
    EXPECT_EQ(namesIn(user_.tmpDir()), std::vector<std::string>{});
    std::vector<std::string> sharing = namesIn(user_.korvaneDir());
    std::erase_if(sharing, [](const std::string& name) {
      return !name.starts_with("ssh-") && !name.starts_with(".kv_ssh_");
    });
    EXPECT_EQ(sharing, std::vector<std::string>{});
    expectNoProcessLeft(mark);
  }

  // Nothing of the run is working on the host any more (the host's own
  // programs may take a moment to notice that their session is gone).
  void expectNothingRunsOnHost(const std::string& runDir) {
    std::vector<std::string> left;
    waitUntil([&] { return (left = hostProcessesOf(runDir, mark_)).empty(); },
              std::chrono::seconds(5));
    EXPECT_EQ(left, std::vector<std::string>{});
  }

  UserHome user_;
  TempFolder work_{"korvane-work-"};
  std::string mark_ = newRunMark();
  std::map<std::string, std::string> before_;

 private:
  std::vector<std::string> runDirs_;
};

}  // namespace fault_checks

}  // namespace korvane
