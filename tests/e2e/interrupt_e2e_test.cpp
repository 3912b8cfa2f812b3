// Ctrl-C, sent for real to a korvane run against the sandbox: during the remote
// run (to korvane alone, and to its whole process group as a terminal does),
// during the upload and during step 1; and a second Ctrl-C while the first is
// being dealt with; and the terminal hanging up during the run. Each ends with
// status 130 and the console's colours reset, and nothing of the run left
// working on the host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "e2e_support.h"
#include "fault_checks.h"
#include "os/environment.h"

namespace korvane {

using namespace std::chrono_literals;
using namespace fault_checks;

namespace {

const std::string kReset = "\x1b[0m";

// korvane in a process group of its own (setsid starts no new process when
// it is not a group leader, so the pid is korvane's), as a terminal's
// foreground job: Ctrl-C reaches the whole group, its ssh children included.
CapturedRun startKorvaneInOwnGroup(const std::vector<std::string>& args, const KorvaneEnv& env) {
  std::vector<std::string> argv{"setsid", KORVANE_BINARY_DIR "/korvane"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<std::string> environment = korvaneEnvironment(env);
  return CapturedRun(argv, &environment);
}

// Sends Ctrl-C to the run and waits for its end, which comes at once, with
// status 130 and the console's colours reset on a line of their own.
RunResult interruptEndsAtOnce(CapturedRun& run) {
  auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGINT), 0);
  RunResult r = run.finish(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  EXPECT_EQ(r.status, 130) << r.out;
  EXPECT_TRUE(r.out.ends_with(kReset + "\n")) << r.out;
  return r;
}

class Interrupts : public RunFixture {
 protected:
  // No process of the run's program left on the host, nor its files, nor
  // anything of korvane locally.
  void expectRunStopped(const std::string& pids, const std::string& runDir) {
    std::string living;
    waitUntil([&] { return (living = livingOnHost(pids)).empty(); }, 3s);
    EXPECT_EQ(living, "");
    EXPECT_EQ(leftOnHost(runDir), "");
    expectNothingRunsOnHost(runDir);
    expectNothingLeft(mark_);
  }
};

// Signalled alone (false) or, as a terminal does, with its whole process group.
class InterruptDuringTheRun : public Interrupts, public ::testing::WithParamInterface<bool> {};

TEST_P(InterruptDuringTheRun, StopsItThereAndBringsBackItsPartialResults) {
  bool group = GetParam();
  std::string proj = project({kSleeper});
  CapturedRun run = group ? startKorvaneInOwnGroup({proj}, env()) : startKorvane({proj}, env());
  ASSERT_TRUE(run.waitForOutput("RUNNING ", 30s)) << run.soFar().out;
  std::string runDir = runDirOf(mark_, 1s);
  std::string pids = sleeperPids(runDir);
  ASSERT_EQ(::kill(static_cast<pid_t>(group ? -run.pid() : run.pid()), SIGINT), 0);
  RunResult r = run.finish(60s);

  EXPECT_EQ(r.status, 130) << r.out;
  EXPECT_TRUE(r.out.ends_with(kReset)) << r.out;
  EXPECT_TRUE(contains(r.out, stepLine(5, "Results Merged ✓"))) << r.out;
  EXPECT_TRUE(contains(r.out, stepLine(6, "Interrupted", false))) << r.out;
  EXPECT_EQ(readFile(joinPath(proj, "partial.txt")), "partial\n");
  EXPECT_EQ(readFile(joinPath(proj, "pid")), pids.substr(0, pids.find(' ')) + "\n");
  expectRunStopped(pids, runDir);
}

INSTANTIATE_TEST_SUITE_P(Interrupts, InterruptDuringTheRun, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ProcessGroup" : "Korvane"; });

// The terminal going away (SIGHUP) stops the remote program as Ctrl-C does,
// but leaves the partial results on the host rather than fetching them while
// the session ends.
TEST_F(Interrupts, HangUpStopsTheRemoteProgramAndLeavesItsResultsThere) {
  std::string proj = project({kSleeper});
  CapturedRun run = startKorvane({proj}, env());
  ASSERT_TRUE(run.waitForOutput("RUNNING ", 30s)) << run.soFar().out;
  std::string runDir = runDirOf(mark_, 1s);
  std::string pids = sleeperPids(runDir);
  ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGHUP), 0);
  RunResult r = run.finish(60s);

  EXPECT_EQ(r.status, 130) << r.out;
  EXPECT_TRUE(contains(r.out, stepLine(5, "Interrupted", false))) << r.out;
  EXPECT_TRUE(contains(r.out, stepLine(6, "Interrupted", false))) << r.out;
  expectResultsStillOnHost(r.out, runDir);
  expectRunStopped(pids, runDir);
}

TEST_F(Interrupts, DuringTheUploadStopsAndLeavesNothingOnTheHost) {
  std::optional<Upload> upload = startUpload();
  ASSERT_TRUE(upload);
  CapturedRun& run = upload->run;
  const std::string runDir = upload->runDir;
  ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGINT), 0);
  RunResult r = run.finish(60s);

  EXPECT_EQ(r.status, 130) << r.out;
  EXPECT_TRUE(r.out.ends_with(kReset)) << r.out;
  EXPECT_TRUE(contains(r.out, stepLine(3, "Interrupted", false))) << r.out;
  EXPECT_FALSE(gpuOutput(r.out)) << r.out;
  expectNothingRunsOnHost(runDir);
  EXPECT_EQ(leftOnHost(runDir), "");
  expectNothingLeft(mark_);
}

// Before anything exists on the host there is nothing to clean up: the first
// Ctrl-C ends the program at once.
TEST_F(Interrupts, DuringStep1EndsAtOnce) {
  std::string proj = project({{"main.py", "print('never runs')\n"}});
  setScenario("interrupt-slow", {{"delay_ms", 5000}});
  KorvaneEnv e = env();
  e.apiUrl = sandbox().httpUrl + "/s/interrupt-slow";
  clearServiceRequests();
  CapturedRun run = startKorvane({proj}, e);
  // The service logs the request as it arrives, before its delay.
  for (int i = 0; i < 200 && serviceRequests().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(serviceRequests().empty()) << run.soFar().out;
  RunResult r = interruptEndsAtOnce(run);
  EXPECT_FALSE(contains(r.out, "[2/6]")) << r.out;
  expectNothingLeft(mark_);
}

// Ctrl-C stops the program as a terminal does: SIGINT first, so that a
// program that saves its work on KeyboardInterrupt does, and its results come
// back; one that ignores SIGINT gets SIGTERM after the grace, which
// KORVANE_STOP_GRACE_SECONDS sets.
TEST_F(Interrupts, TheStopGivesTheProgramItsGraceAndBringsBackWhatItSaved) {
  const struct {
    std::string name;
    ProjectFile program;
    std::string saved;  // the checkpoint's content; empty: none is made
  } cases[] = {
      {"saves on KeyboardInterrupt",
       {"main.py",
        "import time\n"
        "print('RUNNING', flush=True)\n"
        "try:\n"
        "    time.sleep(300)\n"
        "except KeyboardInterrupt:\n"
        "    open('checkpoint.txt', 'w').write('saved\\n')\n"},
       "saved\n"},
      {"ignores SIGINT", {"run.sh", "trap '' INT\necho RUNNING\nsleep 300 & wait; wait\n"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(projectPath());
    std::string proj = project({c.program});
    KorvaneEnv e = env();
    e.set.push_back("KORVANE_STOP_GRACE_SECONDS=1");
    CapturedRun run = startKorvane({proj}, e);
    ASSERT_TRUE(run.waitForOutput("RUNNING", 30s)) << run.soFar().out;
    std::string runDir = runDirOf(mark_, 1s);
    ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGINT), 0);
    auto sent = std::chrono::steady_clock::now();
    RunResult r = run.finish(60s);
    // Well within the 10 s the grace is by default.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 8s);
    EXPECT_EQ(r.status, 130) << r.out;
    EXPECT_TRUE(contains(r.out, "Stopping the program on the GPU host…")) << r.out;
    EXPECT_TRUE(contains(r.out, stepLine(5, "Results Merged ✓"))) << r.out;
    EXPECT_EQ(readFile(joinPath(proj, "checkpoint.txt")), c.saved);
    expectNothingRunsOnHost(runDir);
    EXPECT_EQ(leftOnHost(runDir), "");
    expectNothingLeft(mark_);
  }
}

// Ctrl-C goes to the host on the run's own session, which goes on: the
// program's last lines, written in its SIGINT handler, come after korvane's
// line that it is stopping, then its results come back and its files go, all
// in the one ssh invocation of the run (counted by an ssh first on the PATH).
TEST_F(Interrupts, CtrlCStopsTheProgramOnTheRunsOwnSession) {
  std::string proj = project({{"main.py",
                               "import signal, sys, time\n"
                               "def stop(*_):\n"
                               "    print('saving...', flush=True)\n"
                               "    open('checkpoint.txt', 'w').write('saved\\n')\n"
                               "    sys.exit(3)\n"
                               "signal.signal(signal.SIGINT, stop)\n"
                               "print('RUNNING', flush=True)\n"
                               "time.sleep(300)\n"}});
  TempFolder tools;
  const std::string log = tools.file("invocations");
  writeFile(tools.file("ssh"),
            "#!/bin/sh\n"
            "case \" $* \" in *\" -G \"*|*\" -O \"*) ;; *) echo ssh >> " +
                log +
                ";; esac\n"
                "exec /usr/bin/ssh \"$@\"\n");
  ASSERT_EQ(::chmod(tools.file("ssh").c_str(), 0755), 0);
  KorvaneEnv e = env();
  e.set.push_back("PATH=" + tools.path() + ":" + environmentValue("PATH"));
  // No live sync: its sessions would be counted too.
  CapturedRun run = startKorvane({"--sync=off", proj}, e);
  ASSERT_TRUE(run.waitForOutput("RUNNING", 30s)) << run.soFar().out;
  std::string runDir = runDirOf(mark_, 1s);
  ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGINT), 0);
  RunResult r = run.finish(60s);

  EXPECT_EQ(r.status, 130) << r.out;
  EXPECT_TRUE(r.out.ends_with(kReset)) << r.out;
  const auto stopping = r.out.find("Stopping the program on the GPU host… (Ctrl-C again kills it");
  EXPECT_NE(stopping, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("saving...", stopping), std::string::npos) << r.out;
  EXPECT_TRUE(contains(r.out, stepLine(5, "Results Merged ✓"))) << r.out;
  EXPECT_TRUE(contains(r.out, stepLine(6, "Interrupted", false))) << r.out;
  EXPECT_EQ(readFile(joinPath(proj, "checkpoint.txt")), "saved\n");
  EXPECT_EQ(readFile(log), "ssh\n");
  expectNothingRunsOnHost(runDir);
  EXPECT_EQ(leftOnHost(runDir), "");
  expectNothingLeft(mark_);
}

// A second Ctrl-C, while the first one's stop gives the program its grace or
// while the results are fetched, kills what is left of the run at once and
// says in one line where its files are; nothing of the run is left here.
TEST_F(Interrupts, SecondInterruptKillsAtOnceAndSaysWhatWasLeft) {
  const struct {
    std::string name;
    ProjectFile program;
    bool duringTheFetch;  // or during the stop
  } cases[] = {
      {"during the stop", {"run.sh", "trap '' INT\n" + kSleeper.content}, false},
      {"during the fetch",
       {"run.sh", "head -c 48000000 /dev/urandom > out.bin\n" + kSleeper.content},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(projectPath());
    std::string proj = project({c.program});
    CapturedRun run = startKorvane({proj}, env());
    ASSERT_TRUE(run.waitForOutput("RUNNING ", 60s)) << run.soFar().out;
    std::string runDir = runDirOf(mark_, 1s);
    std::string pids = sleeperPids(runDir);
    ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGINT), 0);
    if (c.duringTheFetch) {
      ASSERT_TRUE(waitForFetch(30s));
    } else {
      ASSERT_TRUE(run.waitForOutput("Stopping the program on the GPU host", 10s))
          << run.soFar().out;
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGINT), 0);
    auto sent = std::chrono::steady_clock::now();
    RunResult r = run.finish(30s);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
    EXPECT_EQ(r.status, 130) << r.out;
    EXPECT_TRUE(r.out.ends_with(kReset)) << r.out;
    EXPECT_TRUE(contains(r.out,
                         "\x1b[31mKilled the program on the GPU host at once; its files "
                         "are still on the GPU host 127.0.0.1:" +
                             std::to_string(sandbox().sshPort) + " in " + runDir +
                             "; rejoin it with: korvane --attach kv_"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "Without korvane, fetch them with: ssh ")) << r.out;
    EXPECT_FALSE(contains(r.out, "[6/6]")) << r.out;
    std::string living;
    waitUntil([&] { return (living = livingOnHost(pids)).empty(); }, 3s);
    EXPECT_EQ(living, "");
    expectNothingRunsOnHost(runDir);
    EXPECT_TRUE(contains(leftOnHost(runDir), runDir + "\n")) << leftOnHost(runDir);
    expectNothingLeft(mark_);
  }
}

}  // namespace

}  // namespace korvane
