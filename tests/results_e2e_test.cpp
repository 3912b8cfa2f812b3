// The end of a workspace run, for real against the sandbox: results merged
// into the local folder, nothing left behind, the telemetry record, and the
// exit status when the run or its results fail.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "e2e_support.h"

using namespace std::chrono_literals;

namespace {

// The built binary's full path, which runKorvane passes as argv[0]. The telemetry "command" field
// is expected to start with exactly this text.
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
    // Matching on the end of the path still counts requests that were sent under a prefix, such as
    // "/s/telemetry-hangs" below.
    if (path.ends_with("/api/gpu/telemetry")) bodies.push_back(requestBody(request));
  }
  return bodies;
}

// The program writes out/model.pt in its remote working folder. For a folder target and for a file
// target alike, that output must arrive as proj/out/model.pt and never in the base folder. The
// user's tmp folder must end up empty, and the remote run folder must be gone.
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
    // The program printed its remote working folder as "dir …". That value must have the /tmp/kv_
    // form, and leftOnHost must find nothing there afterwards.
    const std::string runDir = printedValue(r.out, "dir");
    EXPECT_TRUE(runDir.starts_with("/tmp/kv_")) << r.out;
    EXPECT_EQ(leftOnHost(runDir), "");
  }
}

// Two outcomes of one merge. notes.txt, edited locally while the run sleeps, keeps the local edit.
// status.txt, rewritten only by the run, takes the run's content.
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
  // "waiting" is printed just before the two-second sleep, so the local edit lands while the
  // remote program is still running.
  ASSERT_TRUE(run.waitForOutput("waiting\n", 60s)) << run.soFar().out;
  writeFile(base.file("proj/notes.txt"), "edited locally");
  RunResult r = run.finish();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(base.file("proj/notes.txt")), "edited locally");
  EXPECT_EQ(readFile(base.file("proj/status.txt")), "written by the run");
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
    // Clearing the log first means only this run's requests are counted.
    clearServiceRequests();
    RunResult r = runKorvane(c.args, userEnv(user), base.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(telemetryBodies(), std::vector<std::string>{c.body});
  }
}

// The scenario makes the service never answer, but only on the telemetry path. Timing starts when
// step 6 is printed and ends when the process has finished. The expected hold is four to six and a
// half seconds, one report with some margin.
TEST(WorkspaceResults, TelemetryThatNeverAnswersHoldsTheEndAtMostFiveSeconds) {
  setScenario("telemetry-hangs", {{"never_answer", true}, {"only", "/api/gpu/telemetry"}});
  UserHome user;
  TempFolder base;
  writeProject(base.path(), {{"train.py", ""}});
  KorvaneEnv env = userEnv(user);
  // Requests go through the scenario's prefix so that the hang applies to this run alone.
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
  // The report was sent once even though it never got an answer.
  EXPECT_EQ(telemetryBodies().size(), 1u);
}

// The program writes a partial output and then exits with status 3. Korvane must still merge that
// output and report step 5 as done, then exit with the same status 3. Its telemetry record is at
// ERROR level with the message "Failed: proj".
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

// One way for results not to arrive. program is the content of proj/main.py; sshOnlyOnPath limits
// PATH to a folder holding only ssh.
struct FetchFailure {
  std::string name;
  std::string program;  // proj/main.py
  bool sshOnlyOnPath = false;
  std::string why;  // what step 5 names as the cause
};

// When fetching the results fails, korvane exits with 74. Step 5 names the cause, and step 6 says
// the run finished without its results. No partial proj/out may appear, nothing may stay in the
// user's tmp folder, and nothing may stay on the host.
TEST(WorkspaceResults, ResultsThatDoNotArriveLeaveNoArchiveAndExit74) {
  TempFolder sshOnly;
  // A PATH made of this folder still finds ssh but no local tar.
  std::filesystem::create_symlink("/usr/bin/ssh", sshOnly.file("ssh"));
  // In the first case the program deletes its own remote working folder, so the fetch command ends
  // with status 2. In the second case the local tar cannot be started at all.
  const FetchFailure cases[] = {
      {"remote folder gone", kWritesModel + "import shutil\nshutil.rmtree(os.getcwd())\n", false,
       "cannot fetch the results: exit status 2"},
      {"no local tar", kWritesModel, true, "cannot start tar: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserHome user;
    TempFolder base;
    writeProject(base.path(), {{"proj/main.py", c.program}});
    KorvaneEnv env = userEnv(user);
    // An entry in env.set replaces the inherited variable of the same name, so PATH becomes just
    // this folder.
    if (c.sshOnlyOnPath) env.set.push_back("PATH=" + sshOnly.path());
    RunResult r = runKorvane({"proj"}, env, base.path());
    EXPECT_EQ(r.status, 74) << r.out << r.err;
    EXPECT_TRUE(contains(failureMessage(r.out, 5), c.why)) << r.out;
    EXPECT_TRUE(contains(r.out, stepLine(6, "Run finished, but its results did not arrive", false)))
        << r.out;
    EXPECT_FALSE(std::filesystem::exists(base.file("proj/out")));
    EXPECT_EQ(namesIn(user.tmpDir()), std::vector<std::string>{});
    EXPECT_EQ(leftOnHost(printedValue(r.out, "dir")), "");
  }
}

}  // namespace
