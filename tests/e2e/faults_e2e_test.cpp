// Faults injected for real while korvane runs against the sandbox: the GPU
// host's sshd stopped or cut off at each stage of a workspace run, and a ticket
// service that fails in each of the ways a network service can. Every fault
// must end in a red step line and a non-zero status, with the user's files as
// they were, no result archive in the temporary folder, no process of korvane
// left, and nothing of the run still working on the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "e2e_support.h"
#include "fault_checks.h"

namespace korvane {

using namespace std::chrono_literals;
using namespace fault_checks;

namespace {

class Faults : public RunFixture {
 protected:
  // Host #1 serves again whatever a test did to it.
  void TearDown() override { sandboxControl("sshd-start"); }

  // The run failed at step with a red line starting with why, and left
  // nothing behind on this machine.
  void expectCleanFailure(const RunResult& r, int status, int step, const std::string& why,
                          const std::string& mark = "") {
    EXPECT_EQ(r.status, status) << r.out;
    EXPECT_TRUE(contains(r.out, stepStart(step, false) + why)) << r.out;
    expectNothingLeft(mark.empty() ? mark_ : mark);
  }
};

TEST_F(Faults, SshdStoppedBeforeTheUpload) {
  std::string proj = project({{"main.py", "print('never runs')\n"}});
  ASSERT_TRUE(sandboxControl("sshd-stop"));
  RunResult r = runKorvane({proj}, env());
  ASSERT_TRUE(sandboxControl("sshd-start"));
  expectCleanFailure(r, 255, 3, "Upload failed: ");
  EXPECT_TRUE(contains(r.out, "Connection refused")) << r.out;
  EXPECT_FALSE(gpuOutput(r.out)) << r.out;
}

TEST_F(Faults, SshdKilledDuringTheUpload) {
  std::optional<Upload> upload = startUpload();
  ASSERT_TRUE(upload);
  CapturedRun& run = upload->run;
  const std::string runDir = upload->runDir;
  ASSERT_TRUE(sandboxControl("sshd-stop"));
  RunResult r = run.finish();
  EXPECT_LT(sizeOf(runDir + "/weights.bin"), std::uintmax_t{48} << 20) << "the upload had ended";
  ASSERT_TRUE(sandboxControl("sshd-start"));
  expectCleanFailure(r, 255, 3, "Upload failed: ");
  EXPECT_FALSE(gpuOutput(r.out)) << r.out;
  expectNothingRunsOnHost(runDir);
}

// The host's tar cannot unpack the upload (its disk full, say): the session
// that would have started the run ends there, nothing runs, and the remote
// folder goes.
TEST_F(Faults, AnUnpackThatFailsOnTheHostStartsNothing) {
  const std::string hostTar = joinPath(sandbox().hostBin, "tar");
  const std::string unpackedInto = work_.file("unpacked-into");
  const std::string ran = work_.file("ran");
  writeFile(hostTar,
            "#!/bin/sh\n[ \"$1\" = -xf ] || exec /usr/bin/tar \"$@\"\necho \"$4\" > " +
                unpackedInto +
                "\ncat > /dev/null\necho 'tar: no space left on device' >&2\nexit 2\n",
            0755);
  std::string proj = project({{"main.py", "open('" + ran + "', 'w')\n"}});
  RunResult r = runKorvane({proj}, env());
  EXPECT_TRUE(removeFile(hostTar));
  expectCleanFailure(r, 255, 3, "Upload failed: exit status 2");
  EXPECT_FALSE(gpuOutput(r.out)) << r.out;
  EXPECT_FALSE(std::filesystem::exists(ran));
  std::string runDir = readFile(unpackedInto);
  ASSERT_TRUE(runDir.starts_with("/tmp/kv_")) << runDir;
  runDir.pop_back();
  EXPECT_FALSE(std::filesystem::exists(runDir)) << runDir;
  EXPECT_FALSE(std::filesystem::exists(runDir + ".pid")) << runDir;
}

// The connection drops while the host stays up: the program goes on there,
// korvane follows it again, and the run ends as the program does.
TEST_F(Faults, ConnectionCutDuringTheRunIsResumed) {
  std::string proj = project({{"run.sh", "echo RUNNING; sleep 2; echo partial > partial.txt\n"}});
  CapturedRun run = startKorvane({proj}, env());
  ASSERT_TRUE(run.waitForOutput("RUNNING", 30s)) << run.soFar().out;
  std::string runDir = runDirOf(mark_, 1s);
  ASSERT_TRUE(sandboxControl("sshd-kill-sessions"));
  RunResult r = run.finish();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, stepLine(6, "Success"))) << r.out;
  EXPECT_EQ(readFile(joinPath(proj, "partial.txt")), "partial\n");
  expectNothingRunsOnHost(runDir);
  EXPECT_EQ(leftOnHost(runDir), "");
  expectNothingLeft(mark_);
}

// The host itself goes away during the run and stays away past the bound:
// the program goes on there, and the run says where.
TEST_F(Faults, SshdKilledDuringTheRunLeavesTheProgramRunningThere) {
  std::string proj = project({kSleeper});
  KorvaneEnv e = env();
  e.set.push_back("KORVANE_RECONNECT_SECONDS=3");
  CapturedRun run = startKorvane({proj}, e);
  ASSERT_TRUE(run.waitForOutput("RUNNING ", 30s)) << run.soFar().out;
  std::string runDir = runDirOf(mark_, 1s);
  ASSERT_TRUE(sandboxControl("sshd-stop"));
  RunResult r = run.finish();
  ASSERT_TRUE(sandboxControl("sshd-start"));
  expectCleanFailure(r, 75, 5,
                     "the GPU host 127.0.0.1:" + std::to_string(sandbox().sshPort) +
                         " stayed out of reach for 3 s; the program is still running "
                         "there in " +
                         runDir);
  EXPECT_FALSE(contains(r.out, "[6/6]")) << r.out;
  EXPECT_FALSE(fileStatus(joinPath(proj, "partial.txt"), false));
  // As said: the host's program lives on, with its files (until the test's end).
  EXPECT_NE(livingOnHost(sleeperPids(runDir)), "");
  EXPECT_TRUE(contains(leftOnHost(runDir), runDir + ".out")) << leftOnHost(runDir);
}

// The host goes away during the fetch and stays away past the bound.
TEST_F(Faults, SshdKilledDuringTheFetch) {
  std::string proj = project({{"run.sh", "head -c 48000000 /dev/urandom > out.bin\n"}});
  KorvaneEnv e = env();
  e.set.push_back("KORVANE_RECONNECT_SECONDS=3");
  CapturedRun run = startKorvane({proj}, e);
  std::string runDir = runDirOf(mark_, 20s);
  ASSERT_TRUE(waitForFetch(60s));
  ASSERT_TRUE(sandboxControl("sshd-stop"));
  RunResult r = run.finish();
  ASSERT_TRUE(sandboxControl("sshd-start"));
  expectCleanFailure(r, 74, 5, "cannot fetch the results: ");
  EXPECT_TRUE(contains(r.out, stepLine(6, "Run finished, but its results did not arrive", false)))
      << r.out;
  EXPECT_FALSE(fileStatus(joinPath(proj, "out.bin"), false));
  EXPECT_EQ(namesIn(proj), (std::vector<std::string>{"run.sh"}));
  expectNothingRunsOnHost(runDir);
  expectResultsStillOnHost(r.out, runDir);
}

// The fetch's connection dropped while the host stays up: the whole archive
// comes again into a fresh merge, nothing merged twice nor taken for the
// user's own change, and the run succeeds.
TEST_F(Faults, AFetchCutByADroppedConnectionIsMadeAgain) {
  // Small files made before and after the large one, so that the archive
  // holds some whole before the cut, in whatever order the host's tar
  // reads the folder.
  std::string proj = project({{"run.sh",
                               "echo small > a.txt\n"
                               "head -c 48000000 /dev/urandom > out.bin\n"
                               "echo small > z.txt\n"}});
  CapturedRun run = startKorvane({proj}, env());
  std::string runDir = runDirOf(mark_, 20s);
  ASSERT_TRUE(waitForFetch(60s)) << run.soFar().out;
  ASSERT_TRUE(sandboxControl("sshd-kill-sessions"));
  RunResult r = run.finish();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, stepLine(5, "Results Merged ✓"))) << r.out;
  EXPECT_TRUE(contains(r.out, stepLine(6, "Success"))) << r.out;
  // One line says why the step takes longer.
  EXPECT_TRUE(contains(r.out, "lost while the results came; fetching them again...\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Kept your own changes")) << r.out;
  EXPECT_EQ(readFile(joinPath(proj, "a.txt")), "small\n");
  EXPECT_EQ(readFile(joinPath(proj, "z.txt")), "small\n");
  EXPECT_EQ(sizeOf(joinPath(proj, "out.bin")), 48000000u);
  EXPECT_EQ(namesIn(proj), (std::vector<std::string>{"a.txt", "out.bin", "run.sh", "z.txt"}));
  expectNothingRunsOnHost(runDir);
  EXPECT_EQ(leftOnHost(runDir), "");
  expectNothingLeft(mark_);
}

// Every way the ticket service can fail stops the run at step 1, before any
// connection to a GPU host. The slow service is started first and waited for
// last, so its ten seconds pass while the others run.
TEST_F(Faults, ServiceFailuresStopAtStep1) {
  const SandboxInfo& s = sandbox();
  std::string proj = project({{"main.py", "print('never runs')\n"}});
  setScenario("fault-slow", {{"delay_ms", 11000}});
  setScenario("fault-garbage", {{"body", "<html>Bad gateway</html>"}});
  // A ticket naming the real host, cut off before its announced end.
  std::string ticket =
      R"({"host":"127.0.0.1","ssh_port":)" + std::to_string(s.sshPort) + R"(,"user_balance":1})";
  setScenario("fault-cut",
              {{"body", ticket.substr(0, ticket.size() - 5)}, {"content_length", ticket.size()}});
  setScenario("fault-huge", {{"huge_bytes", 24 << 20}});
  setScenario("fault-loop", {{"redirect", "/s/fault-loop/api/gpu/request-ticket"}});
  struct Case {
    std::string name, url, why;
    std::vector<std::string> set = {};
  };
  const std::vector<Case> cases = {
      {"slow", s.httpUrl + "/s/fault-slow",
       "No GPU ticket: the service did not answer within 10 s"},
      {"refused", "http://127.0.0.1:1", "No GPU ticket: cannot reach the service"},
      {"garbage", s.httpUrl + "/s/fault-garbage", "No usable GPU host in the ticket (HTTP 200"},
      {"cut body", s.httpUrl + "/s/fault-cut", "No usable GPU host in the ticket (HTTP 200"},
      {"huge body", s.httpUrl + "/s/fault-huge", "No usable GPU host in the ticket (HTTP 200"},
      {"redirect loop", s.httpUrl + "/s/fault-loop", "No GPU ticket: "},
      {"wrong host name", s.httpsWrongUrl, "No GPU ticket: ", {"SSL_CERT_FILE=" + s.caFile}},
  };
  std::vector<CapturedRun> runs;
  std::vector<std::string> marks;
  std::vector<std::chrono::steady_clock::time_point> starts;
  for (const Case& c : cases) {
    marks.push_back(newRunMark());
    KorvaneEnv e = env(marks.back());
    e.apiUrl = c.url;
    e.set.insert(e.set.end(), c.set.begin(), c.set.end());
    starts.push_back(std::chrono::steady_clock::now());
    runs.push_back(startKorvane({proj}, e));
    if (c.name == "slow") continue;
    // One at a time, so that a failure names its case.
    SCOPED_TRACE(c.name);
    expectCleanFailure(runs.back().finish(30s), 69, 1, c.why, marks.back());
  }
  SCOPED_TRACE("slow");
  RunResult slow = runs[0].finish(30s);
  auto took = std::chrono::steady_clock::now() - starts[0];
  expectCleanFailure(slow, 69, 1, cases[0].why, marks[0]);
  EXPECT_GT(took, 9500ms);
  EXPECT_LT(took, 12s);
  for (CapturedRun& run : runs) EXPECT_FALSE(contains(run.soFar().out, "[2/6]"));
}

}  // namespace

}  // namespace korvane
