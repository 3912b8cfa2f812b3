// The end of a workspace run, for real against the sandbox: results merged
// into the local folder, nothing left behind, the telemetry record, and the
// exit status when the run or its results fail.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "e2e_support.h"

namespace korvane {

using namespace std::chrono_literals;

namespace {

const std::string kKorvane = KORVANE_BINARY_DIR "/korvane";

// Writes out/model.pt in the remote working folder and says which folder that is.
const std::string kWritesModel =
    "import os\n"
    "os.makedirs('out', exist_ok=True)\n"
    "open('out/model.pt', 'w').write('weights')\n"
    "print('dir', os.getcwd())\n";

// The bodies of the telemetry requests the service received since the last clear.
std::vector<std::string> telemetryBodies() {
  std::vector<std::string> bodies;
  for (const auto& request : serviceRequests()) {
    const std::string path = request.at("path");
    if (path.ends_with("/api/gpu/telemetry")) bodies.push_back(requestBody(request));
  }
  return bodies;
}

TEST(WorkspaceResults, MergedIntoTheLocalTargetAndNothingLeftBehind) {
  // A folder's results land in it, a single file's in the file's folder.
  for (const std::string target : {"proj", "proj/train.py"}) {
    SCOPED_TRACE(target);
    UserHome user;
    TempFolder base;
    writeProject(base.path(), {{"proj/main.py", kWritesModel}, {"proj/train.py", kWritesModel}});
    RunResult r = runKorvane({target}, userEnv(user), base.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, stepLine(5, "Results Merged ✓"))) << r.out;
    EXPECT_TRUE(contains(r.out, stepLine(6, "Success"))) << r.out;
    EXPECT_EQ(readFile(base.file("proj/out/model.pt")), "weights");
    EXPECT_FALSE(std::filesystem::exists(base.file("out")));
    EXPECT_EQ(namesIn(user.tmpDir()), std::vector<std::string>{});
    const std::string runDir = printedValue(r.out, "dir");
    EXPECT_TRUE(runDir.starts_with("/tmp/kv_")) << r.out;
    EXPECT_EQ(leftOnHost(runDir), "");
  }
}

TEST(WorkspaceResults, LocalEditDuringTheRunIsKept) {
  UserHome user;
  TempFolder base;
  writeProject(base.path(), {{"proj/main.py",
                              "import time\n"
                              "print('waiting')\n"
                              "time.sleep(2)\n"
                              "open('status.txt', 'w').write('written by the run')\n"},
                             {"proj/notes.txt", "original"},
                             {"proj/status.txt", "before"}});
  // Saved a while ago, as a user's files are: the edit below and the run's
  // own write are then clearly newer than the uploaded copies.
  for (const char* name : {"proj/notes.txt", "proj/status.txt"}) {
    std::filesystem::last_write_time(base.file(name),
                                     std::filesystem::file_time_type::clock::now() - 60s);
  }
  CapturedRun run = startKorvane({"proj"}, userEnv(user), base.path());
  ASSERT_TRUE(run.waitForOutput("waiting\n", 60s)) << run.soFar().out;
  writeFile(base.file("proj/notes.txt"), "edited locally");
  RunResult r = run.finish();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(base.file("proj/notes.txt")), "edited locally");
  EXPECT_EQ(readFile(base.file("proj/status.txt")), "written by the run");
}

// Writes the run's folder into each file named in its arguments; "sleep=S"
// waits S seconds first.
const std::string kWritesItsFolder =
    "import os, sys, time\n"
    "for name in sys.argv[1:]:\n"
    "    if name.startswith('sleep='):\n"
    "        time.sleep(float(name[6:]))\n"
    "        continue\n"
    "    os.makedirs(os.path.dirname(name) or '.', exist_ok=True)\n"
    "    open(name, 'w').write(os.getcwd())\n"
    "print('dir', os.getcwd())\n";

// A second run's results replace the first's where nothing else changed
// them: beside a single file, and in a folder the ignore rules leave out,
// neither of which the upload sent.
TEST(WorkspaceResults, ASecondRunReplacesTheFirstsResults) {
  struct Case {
    std::string name;
    std::vector<ProjectFile> files;
    std::vector<std::string> args;
    std::string result;
  } cases[] = {
      {"a single file",
       {{"proj/t.py", kWritesItsFolder}},
       {"proj/t.py", "result.txt"},
       "proj/result.txt"},
      {"an ignored output folder",
       {{"proj/main.py", kWritesItsFolder}, {"proj/.korvaneignore", "checkpoints/\n"}},
       {"proj", "checkpoints/c.pt"},
       "proj/checkpoints/c.pt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome user;
    TempFolder base;
    writeProject(base.path(), c.files);
    for (int run = 0; run < 2; ++run) {
      RunResult r = runKorvane(c.args, userEnv(user), base.path());
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_FALSE(contains(r.out, "your own changes")) << r.out;
      const std::string runDir = printedValue(r.out, "dir");
      EXPECT_EQ(readFile(base.file(c.result)), runDir) << "run " << run;
      EXPECT_EQ(leftOnHost(runDir), "");
    }
  }
}

// A file the run removes stays here, and a line says so.
TEST(WorkspaceResults, AFileTheRunRemovedStaysAndIsNamed) {
  UserHome user;
  TempFolder base;
  writeProject(base.path(), {{"proj/main.py", "import os\nos.remove('notes.txt')\n"},
                             {"proj/notes.txt", "mine"}});
  RunResult r = runKorvane({"proj"}, userEnv(user), base.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(base.file("proj/notes.txt")), "mine");
  EXPECT_TRUE(contains(r.out, "The run removed 1 file that is still here: notes.txt\n")) << r.out;
  EXPECT_EQ(namesIn(base.file("proj")), (std::vector<std::string>{"main.py", "notes.txt"}));
}

// Two runs started from one folder: the one that ends first places its
// result, the other finds it made since its upload and keeps both.
TEST(WorkspaceResults, TwoRunsFromOneFolderKeepBothResults) {
  UserHome user;
  TempFolder base;
  writeProject(base.path(), {{"proj/main.py", kWritesItsFolder}});
  CapturedRun second = startKorvane({"proj", "sleep=4", "out.txt"}, userEnv(user), base.path());
  CapturedRun first = startKorvane({"proj", "out.txt"}, userEnv(user), base.path());
  RunResult a = first.finish(120s);
  RunResult b = second.finish(120s);
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_EQ(b.status, 0) << b.out << b.err;
  const std::string dirA = printedValue(a.out, "dir"), dirB = printedValue(b.out, "dir");
  const std::string copy = "out.txt.korvane-" + dirB.substr(dirB.rfind('_') + 1);
  EXPECT_EQ(readFile(base.file("proj/out.txt")), dirA);
  EXPECT_EQ(readFile(base.file("proj/" + copy)), dirB);
  EXPECT_TRUE(contains(
      b.out, "Kept your own changes, and the run's copies beside them: out.txt (" + copy + ")\n"))
      << b.out;
  EXPECT_EQ(leftOnHost(dirA), "");
  EXPECT_EQ(leftOnHost(dirB), "");
}

struct TelemetryCase {
  std::vector<ProjectFile> files;
  std::vector<std::string> args;
  std::string body;
};

TEST(WorkspaceResults, TelemetryBodyByteForByte) {
  const TelemetryCase cases[] = {
      {{{"train.py", ""}},
       {"train.py", "--epochs", "3"},
       R"({"level":"INFO","step":6,"message":"Success: train.py","command":")" + kKorvane +
           R"( train.py --epochs 3"})"},
      {{{"a<b&c/main.py", ""}},
       {"a<b&c", "--name", "say \"hi\""},
       R"({"level":"INFO","step":6,"message":"Success: a\u003cb\u0026c","command":")" + kKorvane +
           R"( a\u003cb\u0026c --name say \"hi\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    UserHome user;
    TempFolder base;
    writeProject(base.path(), c.files);
    clearServiceRequests();
    RunResult r = runKorvane(c.args, userEnv(user), base.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(telemetryBodies(), std::vector<std::string>{c.body});
  }
}

// The service keeps its connections open, so the report needs no new TCP or
// TLS handshake: it comes from the same client address and port as the ticket.
TEST(WorkspaceResults, TelemetryGoesOutOnTheTicketsConnection) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    UserHome user;
    TempFolder base;
    writeProject(base.path(), {{"train.py", ""}});
    KorvaneEnv env = userEnv(user);
    if (https) {
      env.apiUrl = sandbox().httpsUrl;
      env.set.push_back("SSL_CERT_FILE=" + sandbox().caFile);
    }
    clearServiceRequests();
    RunResult r = runKorvane({"train.py"}, env, base.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto requests = serviceRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].at("path"), "/api/gpu/request-ticket");
    EXPECT_EQ(requests[1].at("path"), "/api/gpu/telemetry");
    EXPECT_EQ(requests[0].at("peer"), requests[1].at("peer"));
  }
}

TEST(WorkspaceResults, TelemetryThatNeverAnswersHoldsTheEndAtMostFiveSeconds) {
  setScenario("telemetry-hangs", {{"never_answer", true}, {"only", "/api/gpu/telemetry"}});
  UserHome user;
  TempFolder base;
  writeProject(base.path(), {{"train.py", ""}});
  KorvaneEnv env = userEnv(user);
  env.apiUrl = sandbox().httpUrl + "/s/telemetry-hangs";
  clearServiceRequests();
  CapturedRun run = startKorvane({"train.py"}, env, base.path());
  ASSERT_TRUE(run.waitForOutput(stepLine(6, "Success"), 60s)) << run.soFar().out;
  const auto finalized = std::chrono::steady_clock::now();
  RunResult r = run.finish();
  const auto held = std::chrono::steady_clock::now() - finalized;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // It did wait for the report, and no longer than the report's limit.
  EXPECT_GT(held, 4s);
  EXPECT_LT(held, 6500ms);
  EXPECT_EQ(telemetryBodies().size(), 1u);
}

TEST(WorkspaceResults, FailedRunPassesItsStatusAfterMergingPartialOutputs) {
  UserHome user;
  TempFolder base;
  writeProject(base.path(), {{"proj/main.py",
                              "import os, sys\n"
                              "os.makedirs('out', exist_ok=True)\n"
                              "open('out/partial.txt', 'w').write('epoch 1')\n"
                              "print('dir', os.getcwd())\n"
                              "sys.exit(3)\n"}});
  clearServiceRequests();
  RunResult r = runKorvane({"proj"}, userEnv(user), base.path());
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(readFile(base.file("proj/out/partial.txt")), "epoch 1");
  EXPECT_TRUE(contains(r.out, stepLine(5, "Results Merged ✓"))) << r.out;
  EXPECT_TRUE(contains(r.out, stepLine(6, "Run failed: exit status 3", false))) << r.out;
  EXPECT_EQ(leftOnHost(printedValue(r.out, "dir")), "");
  EXPECT_EQ(telemetryBodies(),
            std::vector<std::string>{R"({"level":"ERROR","step":6,"message":"Failed: proj",)"
                                     R"("command":")" +
                                     kKorvane + R"( proj"})"});
}

// What a run prints after the results did not arrive: the command that
// fetches them by hand; empty when there is none.
std::string handFetchCommandIn(const std::string& out) {
  const std::string lead = ", fetch them with: ";
  auto at = out.find(lead);
  if (at == std::string::npos) return "";
  at += lead.size();
  return out.substr(at, out.find("\x1b[0m", at) - at);
}

// The run's results did not arrive: its folder stays on the host, a red line
// says where, and its command really fetches them.
// The fetch command the red line gives works, and brings entry.
void expectHandFetchBrings(const RunResult& r, const std::string& entry) {
  TempFolder fetched;
  RunResult hand = capture({"sh", "-c", handFetchCommandIn(r.out)}, nullptr, fetched.path());
  EXPECT_EQ(hand.status, 0) << handFetchCommandIn(r.out) << hand.err;
  RunResult listed = capture({"tar", "-tzf", fetched.file("kv_results.tar.gz")});
  EXPECT_TRUE(contains(listed.out, entry + "\n")) << listed.out << listed.err;
}

void expectResultsLeftOnHost(const RunResult& r, const std::string& runDir) {
  expectHandFetchBrings(r, "./out/model.pt");
  expectResultsStillOnHost(r.out, runDir);
}

// Entries that could not be placed here: step 6 says so, the run's folder
// stays on the host, and one red line names them and how to fetch them.
void expectEntriesLeftOnHost(const RunResult& r, const std::string& runDir, const std::string& line,
                             const std::string& entry) {
  EXPECT_EQ(r.status, 74) << r.out << r.err;
  EXPECT_TRUE(contains(
      r.out, stepLine(6, "Run finished, but not all of its results could be placed here", false)))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\x1b[31m" + line + " stayed on the GPU host 127.0.0.1:" +
                                  std::to_string(sandbox().sshPort) + " in " + runDir + ": "))
      << r.out;
  expectHandFetchBrings(r, entry);
  ASSERT_TRUE(runDir.starts_with("/tmp/kv_")) << "not a run folder: " << runDir;
  EXPECT_TRUE(contains(leftOnHost(runDir), runDir + "\n")) << leftOnHost(runDir);
  runOnHost("rm -rf " + runDir + "*");
}

// Beside a single file nothing whose name begins with a dot is written: it
// stays on the host, named, and the rest is merged.
TEST(WorkspaceResults, ADotEntryBesideASingleFileStaysOnTheHost) {
  UserHome user;
  TempFolder base;
  writeProject(base.path(), {{"proj/t.py", kWritesItsFolder}});
  RunResult r =
      runKorvane({"proj/t.py", "result.txt", ".config/autostart/x"}, userEnv(user), base.path());
  const std::string runDir = printedValue(r.out, "dir");
  EXPECT_EQ(readFile(base.file("proj/result.txt")), runDir);
  EXPECT_FALSE(std::filesystem::exists(base.file("proj/.config")));
  EXPECT_TRUE(contains(r.out, "Refused ./.config/autostart/x: a name beginning with a dot"))
      << r.out;
  expectEntriesLeftOnHost(r, runDir, "3 entries", "./.config/autostart/x");
}

struct FetchFailure {
  std::string name;
  std::string hostileCase;  // how the host's tar answers the fetch; empty: as it is
  std::string program;      // proj/main.py
  std::string why;          // what step 5 names as the cause
};

TEST(WorkspaceResults, ResultsThatDoNotArriveStayOnTheHostAndExit74) {
  const FetchFailure cases[] = {
      {"remote folder gone", "", kWritesModel + "import shutil\nshutil.rmtree(os.getcwd())\n",
       "cannot fetch the results: exit status 2"},
      {"fetch cut in the middle", "cut", kWritesModel, "cannot merge the results: the "},
      {"garbage", "garbage", kWritesModel, "cannot merge the results: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome user;
    TempFolder base;
    writeProject(base.path(), {{"proj/main.py", c.program}});
    if (!c.hostileCase.empty()) writeFile(base.file("proj/hostile-case"), c.hostileCase + "\n\n\n");
    RunResult r;
    {
      HostileHostTar hostTar;
      r = runKorvane({"proj"}, userEnv(user), base.path());
    }
    EXPECT_EQ(r.status, 74) << r.out << r.err;
    EXPECT_TRUE(contains(failureMessage(r.out, 5), c.why)) << r.out;
    EXPECT_TRUE(contains(r.out, stepLine(6, "Run finished, but its results did not arrive", false)))
        << r.out;
    EXPECT_EQ(namesIn(user.tmpDir()), std::vector<std::string>{});
    const std::string runDir = printedValue(r.out, "dir");
    if (c.hostileCase.empty()) {
      // The run removed its own folder; only the files beside it are left.
      EXPECT_TRUE(contains(r.out, "The results are still on the GPU host")) << r.out;
      if (runDir.starts_with("/tmp/kv_")) runOnHost("rm -rf " + runDir + "*");
    } else {
      expectResultsLeftOnHost(r, runDir);
    }
  }
}

// A local disk that fills during the merge: no half-written file is left, the
// rest is merged, and what could not be written stays on the host.
TEST(WorkspaceResults, ALocalDiskThatFillsLeavesTheResultsOnTheHost) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  UserHome user;
  TempFolder base;
  const std::string small = base.file("small");
  makeFolders(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount(path.c_str()); }
  } unmount{small};
  writeProject(small, {{"proj/main.py", kWritesModel + "open('out/big.bin', 'wb').write("
                                                       "os.urandom(3 << 20))\n"}});
  RunResult r = runKorvane({"proj"}, userEnv(user), small);
  EXPECT_TRUE(contains(r.out, "Refused ./out/big.bin: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "no space left on device")) << r.out;
  for (const std::string& name : namesIn(joinPath(small, "proj/out"))) {
    EXPECT_EQ(name, "model.pt") << "a half-written file";
  }
  EXPECT_EQ(readFile(joinPath(small, "proj/out/model.pt")), "weights");
  expectEntriesLeftOnHost(r, printedValue(r.out, "dir"), "1 entry", "./out/big.bin");
}

// Ctrl-C while the results are on their way: the merge stops, and they stay
// on the host.
TEST(WorkspaceResults, CtrlCDuringTheFetchLeavesTheResultsOnTheHost) {
  UserHome user;
  TempFolder base;
  writeProject(base.path(), {{"proj/main.py", kWritesModel}, {"proj/hostile-case", "stall\n\n\n"}});
  RunResult r;
  {
    HostileHostTar hostTar;
    CapturedRun run = startKorvane({"proj"}, userEnv(user), base.path());
    // Step 5 begins as the program's output ends.
    ASSERT_TRUE(run.waitForOutput(closingBanner(), 60s)) << run.soFar().out;
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGINT), 0);
    r = run.finish(60s);
  }
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, stepLine(5, "Interrupted", false))) << r.out;
  EXPECT_TRUE(contains(r.out, stepLine(6, "Interrupted", false))) << r.out;
  expectResultsLeftOnHost(r, printedValue(r.out, "dir"));
}

struct ChangedOnly {
  std::string name;
  std::string hostileCase;  // how the host's tar packs the results; empty: as it is
  bool wholeFolder;         // the fetch brings the dataset back as well
};

// Only what the run created or changed comes back over the link, whatever the
// host's clock says, and what is fetched unchanged is left as it is locally.
TEST(WorkspaceResults, OnlyWhatTheRunChangedIsFetchedAndMerged) {
  const ChangedOnly cases[] = {
      {"selected by change time", "", false},
      {"a host tar without selection", "no-newer", true},
      {"a host clock two hours behind", "skew", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome user;
    TempFolder base;
    // The run rewrites notes.txt with as many bytes as it had.
    writeProject(base.path(),
                 {{"proj/main.py", kWritesModel + "open('notes.txt', 'w').write('after the run!')\n"
                                                  "import time\ntime.sleep(1)\n"},
                  {"proj/notes.txt", "before the run"},
                  {"proj/hostile-case", c.hostileCase + "\n\n\n"}});
    writeFile(base.file("proj/data.bin"), noiseBytes(4 << 20));
    // Saved a while ago, as a user's files are: a host tar that gives whole
    // seconds only cannot tell a same-size rewrite within that second.
    std::filesystem::last_write_time(base.file("proj/notes.txt"),
                                     std::filesystem::file_time_type::clock::now() - 60s);
    // The dataset too: the upload gives times to the nearest second, so a
    // file saved in the last half second before the upload reaches the host
    // with a time past the stamp and comes back, unchanged.
    std::filesystem::last_write_time(base.file("proj/data.bin"),
                                     std::filesystem::file_time_type::clock::now() - 60s);
    const Result<FileInfo> before = fileStatus(base.file("proj/data.bin"), false);
    ASSERT_TRUE(before) << before.error();
    LinkShape link;
    ASSERT_TRUE(sandboxControl("ticket-port link"));
    KorvaneEnv env = userEnv(user);
    env.apiUrl = sandbox().linkHttpUrl;
    RunResult r;
    LinkStats fetchedFrom;
    {
      HostileHostTar hostTar;
      CapturedRun run = startKorvane({"proj"}, env, base.path());
      // The run has printed its folder: the upload is over, the fetch to come.
      ASSERT_TRUE(run.waitForOutput("dir /tmp/", 120s)) << run.soFar().out;
      fetchedFrom = linkStats();
      r = run.finish();
    }
    const long long down = linkStats().downBytes - fetchedFrom.downBytes;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(base.file("proj/notes.txt")), "after the run!");
    EXPECT_EQ(readFile(base.file("proj/out/model.pt")), "weights");
    const Result<FileInfo> after = fileStatus(base.file("proj/data.bin"), false);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->fileId, before->fileId) << "the dataset was rewritten";
    EXPECT_EQ(after->mtimeSec, before->mtimeSec);
    EXPECT_EQ(after->mtimeNsec, before->mtimeNsec);
    EXPECT_EQ(down > (4 << 20), c.wholeFolder) << down << " bytes came down";
  }
}
}  // namespace

}  // namespace korvane
