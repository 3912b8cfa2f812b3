// Results while the run goes on: files the run has left alone come back into
// the local folder before the run ends, merged as the results at the end are,
// never half-written, and stay when the host goes away; --sync=off leaves
// them for the end.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e_support.h"
#include "fault_checks.h"
#include "run/run_record.h"

namespace korvane {

using namespace std::chrono_literals;
using namespace fault_checks;

namespace {

// The shell line a program waits with until the test writes the file name
// into its run folder (at most two minutes).
std::string waitFor(const std::string& name) {
  return "n=0; while [ ! -e " + name + " ] && [ $n -lt 600 ]; do sleep 0.2; n=$((n+1)); done\n";
}

class LiveSync : public RunFixture {
 protected:
  void TearDown() override { sandboxControl("sshd-start"); }

  std::string local(const std::string& name) const { return joinPath(projectPath(), name); }

  // Waits until the local file holds text, reading it as the user would.
  bool arrives(const std::string& name, const std::string& text, std::chrono::seconds timeout) {
    return waitUntil([&] { return readFile(local(name)) == text; }, timeout);
  }

  // Tells the program on the host to go on past waitFor(name).
  void tell(const std::string& runDir, const std::string& name) {
    writeFile(joinPath(runDir, name), "");
  }

  // korvane started on a project whose run.sh writes "v1" into ckpt.txt and
  // then runs rest, once that checkpoint has arrived here (a test failure
  // and nothing when it does not within 30 s); runDir is the run's folder.
  struct Synced {
    CapturedRun run;
    std::string runDir;
  };
  std::optional<Synced> startAndSync(const std::string& rest, const KorvaneEnv& e) {
    std::string proj = project({{"run.sh", "echo v1 > ckpt.txt\n" + rest}});
    Synced started{startKorvane({proj}, e), runDirOf(mark_, 30s)};
    if (started.runDir.empty() || !arrives("ckpt.txt", "v1\n", 30s)) {
      ADD_FAILURE() << "no checkpoint arrived: " << started.run.soFar().out;
      return std::nullopt;
    }
    return started;
  }

  // The run's record says that a sync came.
  bool syncRecorded(const std::string& runDir) {
    return waitUntil(
        [&] { return readRunRecord(user_.path(), runName(runDir)).value_or({}).syncedAt > 0; },
        10s);
  }

  // The copies of name saved beside it, by whatever run.
  std::vector<std::string> besideCopies(const std::string& name) const {
    std::vector<std::string> copies;
    for (const std::string& entry : namesIn(projectPath())) {
      if (entry.starts_with(name + ".korvane-")) copies.push_back(entry);
    }
    return copies;
  }
};

}  // namespace

// A checkpoint written at once arrives while the run still waits, in well
// under 15 s; a log appended to every second is never taken until it has been
// left alone, and then whole; at the end nothing is kept twice.
TEST_F(LiveSync, QuietFilesArriveWhileTheRunGoesOnNeverHalfWritten) {
  std::string proj =
      project({{"run.sh",
                "echo v1 > ckpt.txt\n"
                "for i in 1 2 3 4 5 6; do echo \"part $i\" >> slow.txt; sleep 1; done\n"
                "echo started\n" +
                    waitFor("stop") + "echo finished\n"}});
  CapturedRun run = startKorvane({proj}, env());
  std::string runDir = runDirOf(mark_, 30s);
  ASSERT_FALSE(runDir.empty());
  ASSERT_TRUE(arrives("ckpt.txt", "v1\n", 30s)) << run.soFar().out;
  EXPECT_EQ(runOnHost("cat " + runDir + "/ckpt.txt"), "v1\n");

  const std::string whole = "part 1\npart 2\npart 3\npart 4\npart 5\npart 6\n";
  std::vector<std::string> seen;
  waitUntil(
      [&] {
        std::string now = readFile(local("slow.txt"));
        if (!now.empty() && (seen.empty() || seen.back() != now)) seen.push_back(now);
        return now == whole;
      },
      40s);
  EXPECT_EQ(seen, std::vector<std::string>{whole});
  EXPECT_FALSE(contains(run.soFar().out, "finished"));

  tell(runDir, "stop");
  RunResult done = run.finish(60s);
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_EQ(readFile(local("ckpt.txt")), "v1\n");
  EXPECT_EQ(besideCopies("ckpt.txt"), std::vector<std::string>{});
  EXPECT_FALSE(contains(done.out, "kept"));
  EXPECT_EQ(leftOnHost(runDir), "");
}

// The user's edit of a file that a sync brought, against the run's later
// rewrite of it: both kept, said at once during the run; the end's merge
// keeps them so, and the run succeeds.
TEST_F(LiveSync, AnEditAgainstALaterRewriteKeepsBoth) {
  std::optional<Synced> started =
      startAndSync(waitFor("go") + "echo v2 > ckpt.txt\n" + waitFor("stop"), env());
  ASSERT_TRUE(started);
  auto& [run, runDir] = *started;
  writeFile(local("ckpt.txt"), "mine\n");
  tell(runDir, "go");
  const std::string copy = "ckpt.txt.korvane-" + runDir.substr(runDir.rfind('_') + 1);
  ASSERT_TRUE(arrives(copy, "v2\n", 30s)) << run.soFar().out;
  EXPECT_TRUE(run.waitForOutput("ckpt.txt", 5s)) << run.soFar().out;

  tell(runDir, "stop");
  RunResult done = run.finish(60s);
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_EQ(readFile(local("ckpt.txt")), "mine\n");
  EXPECT_EQ(readFile(local(copy)), "v2\n");
  EXPECT_EQ(besideCopies("ckpt.txt"), std::vector<std::string>{copy});
}

// With --sync=off nothing comes back before the end.
TEST_F(LiveSync, OffLeavesTheResultsForTheEnd) {
  std::string proj = project({{"run.sh", "echo v1 > ckpt.txt\necho written\n" + waitFor("stop")}});
  CapturedRun run = startKorvane({"--sync=off", proj}, env());
  std::string runDir = runDirOf(mark_, 30s);
  ASSERT_FALSE(runDir.empty());
  ASSERT_TRUE(run.waitForOutput("written", 30s)) << run.soFar().out;
  EXPECT_FALSE(arrives("ckpt.txt", "v1\n", 10s));
  tell(runDir, "stop");
  RunResult done = run.finish(60s);
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_EQ(readFile(local("ckpt.txt")), "v1\n");
}

// A host that goes away mid-run: what was synced stays here, and the record
// of the run left there says when it came.
TEST_F(LiveSync, WhatWasSyncedStaysWhenTheHostGoesAway) {
  KorvaneEnv e = env();
  e.set.push_back("KORVANE_RECONNECT_SECONDS=2");
  std::optional<Synced> started = startAndSync(waitFor("stop"), e);
  ASSERT_TRUE(started);
  auto& [run, runDir] = *started;
  ASSERT_TRUE(syncRecorded(runDir));
  ASSERT_TRUE(sandboxControl("sshd-stop"));
  RunResult done = run.finish(120s);
  EXPECT_EQ(done.status, 75) << done.out;
  EXPECT_TRUE(contains(done.out, "; what it made up to ")) << done.out;
  EXPECT_EQ(readFile(local("ckpt.txt")), "v1\n");
}

// korvane killed after a sync: --attach merges on the base that the sync
// left in the record, so the synced file is the run's, not the user's, and
// nothing is kept twice.
TEST_F(LiveSync, AnAttachAfterAKillMergesOnTheSyncedBase) {
  std::optional<Synced> started =
      startAndSync(waitFor("go") + "echo v2 > ckpt.txt\n" + waitFor("stop"), env());
  ASSERT_TRUE(started);
  auto& [run, runDir] = *started;
  ASSERT_TRUE(syncRecorded(runDir));
  ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGKILL), 0);
  run.finish(10s);
  for (int pid : processesMarked(mark_)) ::kill(pid, SIGKILL);

  tell(runDir, "go");
  tell(runDir, "stop");
  RunResult attached = runKorvane({"--attach", runName(runDir)}, env(newRunMark()), "", 120s);
  EXPECT_EQ(attached.status, 0) << attached.out;
  EXPECT_EQ(readFile(local("ckpt.txt")), "v2\n");
  EXPECT_EQ(besideCopies("ckpt.txt"), std::vector<std::string>{});
  EXPECT_EQ(leftOnHost(runDir), "");
}

}  // namespace korvane
