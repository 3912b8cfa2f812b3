// Runs that outlive the korvane that started them: killed, left behind by a
// host out of reach, finished while nobody watched; rejoined with korvane
// --attach and listed with korvane --runs.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e_support.h"
#include "fault_checks.h"
#include "run/attach.h"
#include "run/run_record.h"

namespace korvane {

using namespace std::chrono_literals;
using namespace fault_checks;

namespace {

// A program that prints "line 1" to "line <count>" with pause seconds
// between them, then leaves a result file.
ProjectFile paced(int count, const std::string& pause) {
  return {"run.sh", "for i in $(seq 1 " + std::to_string(count) + "); do echo \"line $i\"; sleep " +
                        pause + "; done\necho done > result.txt\n"};
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : splitText(text)) {
    if (line.starts_with("line ")) lines.push_back(line);
  }
  return lines;
}

class Attach : public RunFixture {
 protected:
  void TearDown() override { sandboxControl("sshd-start"); }

  // Starts korvane on folder and kills it (SIGKILL) once word has been shown
  // and kept in the record; returns the run's remote folder.
  std::string startAndKill(const std::string& folder, const std::string& mark,
                           const std::string& word) {
    CapturedRun run = startKorvane({folder}, env(mark));
    EXPECT_TRUE(run.waitForOutput(word, 60s)) << run.soFar().out;
    std::string runDir = runDirOf(mark, 5s);
    // The offsets are kept right after the output that the record is behind
    // by more than a second; the programs here pause longer than that.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGKILL), 0);
    shownBefore_ += run.finish(10s).out;
    // What the killed korvane left here (its shared connection) goes too.
    for (int pid : processesMarked(mark)) ::kill(pid, SIGKILL);
    return runDir;
  }

  RunResult attach(const std::vector<std::string>& args, const std::string& mark,
                   const std::vector<std::string>& set = {}) {
    std::vector<std::string> argv{"--attach"};
    argv.insert(argv.end(), args.begin(), args.end());
    KorvaneEnv e = env(mark);
    e.set.insert(e.set.end(), set.begin(), set.end());
    return runKorvane(argv, e, "", 120s);
  }

  std::vector<std::string> records() { return recordedRuns(user_.path()); }

  std::string shownBefore_;
};

}  // namespace

// korvane killed mid-run: the next korvane in that folder names the run left
// there, and --attach shows the rest of the output (every line once), merges
// the results and leaves nothing on the host, nor the record.
TEST_F(Attach, AKilledKorvanesRunIsRejoinedWithEveryLineOnce) {
  std::string proj = project({paced(6, "1.5")});
  std::string runDir = startAndKill(proj, mark_, "line 2\n");
  ASSERT_EQ(records(), std::vector<std::string>{runName(runDir)});

  setScenario("attach-none", {{"status", 503}, {"body", R"({"error":"no GPU available"})"}});
  KorvaneEnv noTicket = env();
  noTicket.apiUrl = sandbox().httpUrl + "/s/attach-none";
  RunResult next = runKorvane({proj}, noTicket);
  EXPECT_TRUE(contains(next.out, "a run started here is still on the GPU host: korvane --attach " +
                                     runName(runDir) + "\n"))
      << next.out;

  const std::string mark = newRunMark();
  RunResult r = attach({}, mark);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "Rejoining the run " + runName(runDir))) << r.out;
  EXPECT_EQ(linesOf(shownBefore_ + r.out), counterLines(6)) << shownBefore_ << r.out;
  EXPECT_EQ(readFile(joinPath(proj, "result.txt")), "done\n");
  EXPECT_TRUE(contains(r.out, stepLine(5, "Results Merged ✓"))) << r.out;
  EXPECT_EQ(leftOnHost(runDir), "");
  EXPECT_EQ(records(), std::vector<std::string>{});
  expectNoProcessLeft(mark);
}

// Left behind after exit 75: an attach while the host is still away says so
// and exits 75 too, keeping the record; once the host is back an attach
// shows only what came after and ends as the program did.
TEST_F(Attach, ARunLeftByAHostOutOfReachIsRejoinedOnceItIsBack) {
  std::string proj = project({paced(3, "3")});
  KorvaneEnv e = env();
  e.set.push_back("KORVANE_RECONNECT_SECONDS=2");
  CapturedRun run = startKorvane({proj}, e);
  ASSERT_TRUE(run.waitForOutput("line 1\n", 60s)) << run.soFar().out;
  std::string runDir = runDirOf(mark_, 5s);
  ASSERT_TRUE(sandboxControl("sshd-stop"));
  RunResult left = run.finish(60s);
  EXPECT_EQ(left.status, 75) << left.out;
  const std::string name = runName(runDir);
  EXPECT_TRUE(contains(left.out, "rejoin it with: korvane --attach " + name)) << left.out;

  RunResult away = attach({name}, newRunMark(), {"KORVANE_RECONNECT_SECONDS=2"});
  EXPECT_EQ(away.status, 75) << away.out;
  EXPECT_TRUE(
      contains(away.out, "The GPU host 127.0.0.1:" + std::to_string(sandbox().sshPort) +
                             " does not answer; the run " + name +
                             " was left there; last output shown at byte 10 of its output file"))
      << away.out;
  EXPECT_EQ(records(), std::vector<std::string>{name});

  ASSERT_TRUE(sandboxControl("sshd-start"));
  RunResult back = attach({name}, newRunMark());
  EXPECT_EQ(back.status, 0) << back.out;
  EXPECT_EQ(linesOf(left.out + away.out + back.out), counterLines(3)) << back.out;
  EXPECT_EQ(readFile(joinPath(proj, "result.txt")), "done\n");
  EXPECT_EQ(leftOnHost(runDir), "");
  EXPECT_EQ(records(), std::vector<std::string>{});
}

// A second korvane attached to a run that a first one follows takes it over:
// the first says so in one line and exits 75, having merged and removed
// nothing, at once and without a reconnection; the second shows the rest,
// merges and cleans up as the run would have.
TEST_F(Attach, ASecondKorvaneTakesTheRunOverAndTheFirstLeavesItAlone) {
  std::string proj = project({paced(6, "1")});
  CapturedRun first = startKorvane({proj}, env());
  ASSERT_TRUE(first.waitForOutput("line 2\n", 60s)) << first.soFar().out;
  const std::string runDir = runDirOf(mark_, 5s);
  const std::string name = runName(runDir);
  const std::string secondMark = newRunMark();
  CapturedRun second = startKorvane({"--attach", name}, env(secondMark));
  RunResult left = first.finish(30s);
  EXPECT_EQ(left.status, 75) << left.out << left.err;
  EXPECT_TRUE(
      contains(left.out, "Another korvane took over following the run " + name +
                             " on the GPU host 127.0.0.1:" + std::to_string(sandbox().sshPort) +
                             "; this one leaves it to that one (get it back with: "
                             "korvane --attach " +
                             name + ")\n"))
      << left.out;
  EXPECT_FALSE(contains(left.out, "[5/6]")) << left.out;
  EXPECT_FALSE(contains(left.out, "reconnecting")) << left.out;

  RunResult r = second.finish(60s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The second starts where the record says, which may be up to a second
  // behind what the first showed; between them every line is shown.
  std::vector<std::string> shown = linesOf(left.out + r.out);
  std::sort(shown.begin(), shown.end());
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  EXPECT_EQ(shown, counterLines(6)) << left.out << r.out;
  EXPECT_EQ(linesOf(r.out).back(), "line 6") << r.out;
  EXPECT_EQ(readFile(joinPath(proj, "result.txt")), "done\n");
  EXPECT_EQ(leftOnHost(runDir), "");
  EXPECT_EQ(records(), std::vector<std::string>{});
  expectNoProcessLeft(mark_);
  expectNoProcessLeft(secondMark);
}

// Two runs left by killed korvanes: --runs tells the one still running from
// the one that finished while nobody watched; the finished one's attach
// shows the rest of its output and merges at once.
TEST_F(Attach, TheListTellsRunningFromFinishedAndAFinishedRunMergesAtOnce) {
  std::string proj = project({kSleeper});
  const std::string runningMark = newRunMark();
  std::string running = startAndKill(proj, runningMark, "RUNNING ");
  const std::string other = work_.file("other");
  writeProject(other, {{"run.sh", "echo first\nsleep 2\necho second\necho done > result.txt\n"}});
  const std::string finishedMark = newRunMark();
  std::string finished = startAndKill(other, finishedMark, "first\n");
  ASSERT_TRUE(waitUntil([&] { return contains(leftOnHost(finished), ".status"); }, 30s));

  // Three more on a host that takes connections and never answers: each
  // is out of reach after the short connect limit, all three side by side
  // (one after another they would take three limits).
  LinkShape link;
  ASSERT_TRUE(sandboxControl("link-blackhole on"));
  std::vector<std::string> away;
  for (int i = 1; i <= 3; ++i) {
    RunRecord record;
    record.host = "127.0.0.1";
    record.port = sandbox().linkPort;
    record.runDir = "/tmp/kv_" + std::to_string(i) + "_0000000" + std::to_string(i);
    record.localTarget = other;
    record.startedAt = i;
    ASSERT_TRUE(writeRunRecord(user_.path(), record));
    away.push_back(runName(record.runDir));
  }
  const auto start = std::chrono::steady_clock::now();
  RunResult listed = runKorvane({"--runs"}, env(newRunMark()), "", 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(sandboxControl("link-blackhole off"));
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_LT(took, 3 * kRunsConnectLimit) << listed.out;
  for (const std::string& name : away) {
    EXPECT_TRUE(contains(listed.out, name +
                                         "  out of reach (the GPU host does not answer)  on "
                                         "127.0.0.1:" +
                                         std::to_string(sandbox().linkPort)))
        << listed.out;
    removeRunRecord(user_.path(), name);
  }
  const std::string at = "  on 127.0.0.1:" + std::to_string(sandbox().sshPort) + ", from ";
  EXPECT_TRUE(contains(listed.out, runName(running) + "  running" + at + proj +
                                       "\n    korvane "
                                       "--attach " +
                                       runName(running) + "\n"))
      << listed.out;
  EXPECT_TRUE(contains(listed.out, runName(finished) + "  finished, results waiting" + at + other))
      << listed.out;
  // The newest first.
  EXPECT_LT(listed.out.find(runName(finished)), listed.out.find(runName(running))) << listed.out;

  RunResult r = attach({runName(finished)}, newRunMark());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(gpuOutput(r.out), "second\n") << r.out;
  EXPECT_EQ(readFile(joinPath(other, "result.txt")), "done\n");
  EXPECT_EQ(leftOnHost(finished), "");
  EXPECT_EQ(records(), std::vector<std::string>{runName(running)});
}

}  // namespace korvane
