// Long runs against the sandbox whose connection fails under them: dropped
// once and twice, gone silent; and the
// outputs, exit statuses and Ctrl-C of a program that runs detached on the
// host, as well as those of the direct command.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "e2e_support.h"
#include "fault_checks.h"

namespace korvane {

using namespace std::chrono_literals;
using namespace fault_checks;

namespace {

const std::string kReconnecting = "The connection to the GPU host was lost; reconnecting...";

// The lines of text, the reconnection notices left out.
std::vector<std::string> programLines(const std::string& text) {
  std::vector<std::string> lines = splitText(text);
  std::erase(lines, kReconnecting);
  return lines;
}

// A program that prints "line 1" to "line <count>", one each half second, and
// then leaves a result file.
ProjectFile counter(int count) {
  return {"run.sh", "for i in $(seq 1 " + std::to_string(count) +
                        "); do echo \"line $i\"; sleep 0.5; done\necho done > result.txt\n"};
}

// The parent of a process, 0 when it has gone.
int parentOf(int pid) {
  std::string stat = procText(pid, "stat");
  auto end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string state;
  int parent = 0;
  fields >> state >> parent;
  return parent;
}

// The session processes of this sandbox's GPU host #1: every sshd below its
// listener (the machine may run other sshds, other tests' too).
std::vector<int> hostSessions() {
  const std::string config = sandbox().dir + "/sshd-1.conf";
  std::vector<int> all = allProcesses(), found;
  int listener = 0;
  for (int pid : all) {
    std::string cmdline = procText(pid, "cmdline");
    if (contains(cmdline, config) && contains(cmdline, "-D")) listener = pid;
  }
  if (listener == 0) return found;
  for (int pid : all) {
    if (procText(pid, "comm") != "sshd\n") continue;
    for (int up = parentOf(pid), hops = 0; up > 1 && hops < 64; up = parentOf(up), ++hops) {
      if (up == listener) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

class LongRun : public RunFixture {
 protected:
  void TearDown() override { sandboxControl("sshd-start"); }
};

// Dropped once (1) or twice (2), at the fourth and the eighth line.
class LongRunDropped : public LongRun, public ::testing::WithParamInterface<int> {};

TEST_P(LongRunDropped, EveryLineArrivesOnceInOrderAndTheRunEndsAsTheProgramDoes) {
  const int drops = GetParam();
  std::string proj = project({counter(14)});
  CapturedRun run = startKorvane({proj}, env());
  ASSERT_TRUE(run.waitForOutput("line 1\n", 60s)) << run.soFar().out;
  std::string runDir = runDirOf(mark_, 1s);
  for (int drop = 1; drop <= drops; ++drop) {
    std::string line = "line " + std::to_string(4 * drop) + "\n";
    ASSERT_TRUE(run.waitForOutput(line, 60s)) << run.soFar().out;
    ASSERT_TRUE(sandboxControl("sshd-kill-sessions"));
  }
  RunResult r = run.finish();

  EXPECT_EQ(r.status, 0) << r.out;
  auto shown = gpuOutput(r.out);
  ASSERT_TRUE(shown) << r.out;
  EXPECT_EQ(programLines(*shown), counterLines(14)) << *shown;
  EXPECT_GE(std::count(shown->begin(), shown->end(), '\n'), 14);
  EXPECT_TRUE(contains(*shown, kReconnecting)) << *shown;
  EXPECT_EQ(readFile(joinPath(proj, "result.txt")), "done\n");
  EXPECT_TRUE(contains(r.out, stepLine(5, "Results Merged ✓"))) << r.out;
  EXPECT_TRUE(contains(r.out, stepLine(6, "Success"))) << r.out;
  EXPECT_EQ(leftOnHost(runDir), "");
  expectNothingRunsOnHost(runDir);
  expectNothingLeft(mark_);
}

INSTANTIATE_TEST_SUITE_P(LongRun, LongRunDropped, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "Once" : "Twice"; });

TEST_F(LongRun, BothStreamsArriveWholeAndApartWithAnUnfinishedLastLine) {
  std::string proj = project({{"run.sh",
                               "for i in 1 2 3; do echo out $i; echo err $i >&2; done\n"
                               "printf 'err without end' >&2\nprintf 'out without end'\n"}});
  RunResult r = runKorvane({proj}, env());
  EXPECT_EQ(r.status, 0) << r.out;
  // Each unfinished line is ended before korvane's own closing rule.
  EXPECT_EQ(gpuOutput(r.out), "out 1\nout 2\nout 3\nout without end\n") << r.out;
  EXPECT_EQ(r.err, "err 1\nerr 2\nerr 3\nerr without end\n");
}

// Lines written alternately to the standard output and error, each flushed,
// show in the order written where both reach one terminal. They begin past
// the follower's first two seconds, when it looks less often and finds
// several lines at a time.
TEST_F(LongRun, LinesWrittenAlternatelyToBothStreamsShowInTheirOrder) {
  std::string proj = project({{"main.py",
                               "import sys, time\n"
                               "time.sleep(2.2)\n"
                               "for i in range(20):\n"
                               "    for s in (sys.stderr, sys.stdout):\n"
                               "        print('line', i, file=s, flush=True)\n"
                               "        time.sleep(0.02)\n"}});
  const std::vector<std::string> environment = korvaneEnvironment(env());
  RunResult r =
      capture({"sh", "-c", "exec \"$0\" \"$@\" 2>&1", KORVANE_BINARY_DIR "/korvane", proj},
              &environment, "", 120s);
  EXPECT_EQ(r.status, 0) << r.out;
  std::string expected;
  for (int i = 0; i < 20; ++i)
    expected += "line " + std::to_string(i) + "\nline " + std::to_string(i) + "\n";
  EXPECT_EQ(gpuOutput(r.out), expected) << r.out;
}

// The program's own 255 is its status, not a lost connection.
TEST_F(LongRun, AProgramThatExits255IsNoLostConnection) {
  std::string proj = project({{"main.py", "import sys\nprint('bye')\nsys.exit(-1)\n"}});
  RunResult r = runKorvane({proj}, env());
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_EQ(gpuOutput(r.out), "bye\n") << r.out;
  EXPECT_TRUE(contains(r.out, stepLine(5, "Results Merged ✓"))) << r.out;
  EXPECT_TRUE(contains(r.out, stepLine(6, "Run failed: exit status 255", false))) << r.out;
  EXPECT_FALSE(contains(r.out, "reconnecting")) << r.out;
  EXPECT_FALSE(contains(r.out, "worked again")) << r.out;
}

// A program that stops its workers by signalling its whole process group ends
// the run with its status; helpers it left running are stopped on the host.
TEST_F(LongRun, TheRunEndsAsItsProgramDoesAndNothingOfItOutlivesIt) {
  const struct {
    std::string script;
    int status;
  } cases[] = {
      {"python3 -c 'import os, signal; print(\"workers\", flush=True); "
       "os.killpg(0, signal.SIGTERM)'\n",
       128 + SIGTERM},
      {"sleep 300 &\necho $! > helper\necho workers\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::string proj = project({{"run.sh", c.script}});
    CapturedRun run = startKorvane({proj}, env());
    std::string runDir = runDirOf(mark_, 30s);
    RunResult r = run.finish(60s);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(gpuOutput(r.out), "workers\n") << r.out;
    EXPECT_TRUE(contains(r.out, stepLine(5, "Results Merged ✓"))) << r.out;
    const std::string helper = readFile(joinPath(proj, "helper"));
    if (!helper.empty()) {
      EXPECT_EQ(livingOnHost(helper.substr(0, helper.size() - 1)), "");
    }
    EXPECT_EQ(leftOnHost(runDir), "");
    expectNothingRunsOnHost(runDir);
  }
}

// The run's supervisor and program killed together, as by a host that
// rebooted with /tmp kept: the run ends within seconds, said to have no exit
// status, and its results still arrive.
TEST_F(LongRun, ARunKilledWithItsSupervisorEndsWithoutStatus) {
  std::string proj = project({kSleeper});
  CapturedRun run = startKorvane({proj}, env());
  ASSERT_TRUE(run.waitForOutput("RUNNING ", 30s)) << run.soFar().out;
  std::string runDir = runDirOf(mark_, 1s);
  // The supervisor is the program's parent.
  runOnHost("p=$(cat " + runDir + ".pid); kill -KILL $(cut -d' ' -f4 /proc/$p/stat) -$p");
  auto killed = std::chrono::steady_clock::now();
  RunResult r = run.finish(60s);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
  EXPECT_EQ(r.status, 70) << r.out;
  EXPECT_TRUE(contains(
      r.out,
      stepLine(6, "Run failed: the run ended on the GPU host without an exit status", false)))
      << r.out;
  EXPECT_EQ(readFile(joinPath(proj, "partial.txt")), "partial\n");
  EXPECT_EQ(leftOnHost(runDir), "");
}

// Ctrl-C while korvane waits to reconnect: the wait ends at once, the program
// is stopped on the host (which is back by then), and nothing of it is left.
TEST_F(LongRun, InterruptDuringAReconnectWaitStopsTheProgram) {
  std::string proj = project({kSleeper});
  CapturedRun run = startKorvane({proj}, env());
  ASSERT_TRUE(run.waitForOutput("RUNNING ", 30s)) << run.soFar().out;
  std::string runDir = runDirOf(mark_, 1s);
  std::string pids = sleeperPids(runDir);
  ASSERT_TRUE(sandboxControl("sshd-stop"));
  ASSERT_TRUE(run.waitForOutput(kReconnecting, 30s)) << run.soFar().out;
  // Attempts at 0, 1 and 3 s fail; the next waits until 7 s.
  std::this_thread::sleep_for(3500ms);
  ASSERT_TRUE(sandboxControl("sshd-start"));
  ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGINT), 0);
  auto sent = std::chrono::steady_clock::now();
  RunResult r = run.finish(60s);

  EXPECT_EQ(r.status, 130) << r.out;
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s);
  EXPECT_TRUE(contains(r.out, stepLine(5, "Results Merged ✓"))) << r.out;
  EXPECT_EQ(readFile(joinPath(proj, "partial.txt")), "partial\n");
  std::string living;
  waitUntil([&] { return (living = livingOnHost(pids)).empty(); }, 3s);
  EXPECT_EQ(living, "");
  expectNothingRunsOnHost(runDir);
  EXPECT_EQ(leftOnHost(runDir), "");
  expectNothingLeft(mark_);
}

// Ctrl-C while the host stays out of reach (the link a black hole, each
// attempt to connect waiting for an answer that never comes): no stop or fetch
// waits out a connect limit; the run ends within 5 s and says what it left
// where.
TEST_F(LongRun, InterruptWhileTheHostIsOutOfReachEndsWithinSeconds) {
  LinkShape link;
  ASSERT_TRUE(sandboxControl("ticket-port link"));
  std::string proj = project({kSleeper});
  CapturedRun run = startKorvane({proj}, env());
  ASSERT_TRUE(run.waitForOutput("RUNNING ", 30s)) << run.soFar().out;
  std::string runDir = runDirOf(mark_, 1s);
  ASSERT_TRUE(sandboxControl("link-blackhole on"));
  ASSERT_TRUE(sandboxControl("link-drop"));
  ASSERT_TRUE(run.waitForOutput(kReconnecting, 30s)) << run.soFar().out;
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGINT), 0);
  auto sent = std::chrono::steady_clock::now();
  RunResult r = run.finish(60s);
  auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(sandboxControl("link-blackhole off"));

  RecordProperty(
      "ended_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 5s);
  EXPECT_EQ(r.status, 130) << r.out;
  EXPECT_TRUE(contains(failureMessage(r.out, 5),
                       "was out of reach when the run was interrupted; the program may still be "
                       "running there in " +
                           runDir))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\x1b[31mThe results are still on the GPU host 127.0.0.1:")) << r.out;
  EXPECT_TRUE(contains(r.out, "; rejoin it with: korvane --attach kv_")) << r.out;
  EXPECT_TRUE(contains(r.out, "Without korvane, fetch them with: ssh ")) << r.out;
  expectNothingLeft(mark_);
}

// The host behind the ticket's port shows another key when the run connects
// again (the link now leads to host #2): that is no lost connection to retry
// for ten minutes, but a refusal, said at once.
TEST_F(LongRun, AChangedHostKeyStopsTheRunAtOnce) {
  LinkShape link;
  ASSERT_TRUE(sandboxControl("ticket-port link"));
  std::string proj = project({kSleeper});
  CapturedRun run = startKorvane({proj}, env());
  ASSERT_TRUE(run.waitForOutput("RUNNING ", 30s)) << run.soFar().out;
  std::string runDir = runDirOf(mark_, 1s);
  ASSERT_TRUE(sandboxControl("link-target rekeyed"));
  ASSERT_TRUE(sandboxControl("link-drop"));
  auto dropped = std::chrono::steady_clock::now();
  RunResult r = run.finish(60s);
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 10s);
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(contains(failureMessage(r.out, 6),
                       "Run failed: the GPU host's key has changed, so the connection was refused"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "ssh-keygen -R \"[127.0.0.1]:")) << r.out;
  EXPECT_FALSE(contains(r.out, "out of reach")) << r.out;
  EXPECT_TRUE(contains(r.out, "\x1b[31mThe results are still on the GPU host")) << r.out;
  expectNothingLeft(mark_);
}

// A link that goes silent without closing: the link emulator's black hole
// (true), or the session's sshd processes stopped with SIGSTOP (false), a
// host that hangs. The keepalives notice within 40 s, and the run resumes
// through a new connection.
class LongRunSilent : public LongRun, public ::testing::WithParamInterface<bool> {};

TEST_P(LongRunSilent, ASilentDropIsNoticedByTheKeepalivesAndResumed) {
  const bool blackHole = GetParam();
  LinkShape link;
  if (blackHole) {
    ASSERT_TRUE(sandboxControl("ticket-port link"));
  }
  std::string proj = project({counter(8)});
  CapturedRun run = startKorvane({proj}, env());
  ASSERT_TRUE(run.waitForOutput("line 2\n", 60s)) << run.soFar().out;
  std::string runDir = runDirOf(mark_, 1s);
  std::vector<int> stopped;
  if (blackHole) {
    ASSERT_TRUE(sandboxControl("link-blackhole on"));
  } else {
    stopped = hostSessions();
    ASSERT_FALSE(stopped.empty());
    for (int pid : stopped) ::kill(pid, SIGSTOP);
  }
  auto silent = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.waitForOutput(kReconnecting, 60s)) << run.soFar().out;
  auto noticed = std::chrono::steady_clock::now() - silent;
  if (blackHole) {
    ASSERT_TRUE(sandboxControl("link-blackhole off"));
  }
  RunResult r = run.finish();
  for (int pid : stopped) ::kill(pid, SIGKILL);

  RecordProperty(
      "noticed_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()));
  EXPECT_LT(noticed, 45s);
  EXPECT_EQ(r.status, 0) << r.out;
  auto shown = gpuOutput(r.out);
  ASSERT_TRUE(shown) << r.out;
  EXPECT_EQ(programLines(*shown), counterLines(8)) << *shown;
  EXPECT_EQ(readFile(joinPath(proj, "result.txt")), "done\n");
  EXPECT_EQ(leftOnHost(runDir), "");
  expectNothingRunsOnHost(runDir);
}

INSTANTIATE_TEST_SUITE_P(LongRun, LongRunSilent, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BlackHole" : "StoppedSshd"; });

class LongRunDirect : public LongRun {
 protected:
  // A sleep on the host that this test alone starts.
  std::string sleeper_ = "sleep 3" + std::to_string(std::random_device{}() % 100000);

  std::vector<std::string> sleepersOnHost() {
    std::vector<std::string> found;
    for (int pid : allProcesses()) {
      std::string cmdline = procText(pid, "cmdline");
      if (cmdline.starts_with(sleeper_ + " ")) found.push_back(std::to_string(pid));
    }
    return found;
  }

  void expectNoSleeperLeft() {
    std::vector<std::string> left;
    waitUntil([&] { return (left = sleepersOnHost()).empty(); }, 5s);
    EXPECT_EQ(left, std::vector<std::string>{});
  }
};

TEST_F(LongRunDirect, InterruptStopsTheCommandOnTheHost) {
  CapturedRun run = startKorvane({"echo started; " + sleeper_}, env());
  ASSERT_TRUE(run.waitForOutput("started", 30s)) << run.soFar().out;
  ASSERT_TRUE(waitUntil([&] { return !sleepersOnHost().empty(); }, 10s));
  ASSERT_EQ(::kill(static_cast<pid_t>(run.pid()), SIGINT), 0);
  RunResult r = run.finish(30s);
  EXPECT_EQ(r.status, 130) << r.out;
  EXPECT_TRUE(contains(r.out, stepLine(4, "Interrupted", false))) << r.out;
  expectNoSleeperLeft();
  expectNoProcessLeft(mark_);
}

TEST_F(LongRunDirect, ALostConnectionStopsTheCommandOnTheHost) {
  CapturedRun run = startKorvane({"echo started; " + sleeper_}, env());
  ASSERT_TRUE(run.waitForOutput("started", 30s)) << run.soFar().out;
  ASSERT_TRUE(waitUntil([&] { return !sleepersOnHost().empty(); }, 10s));
  ASSERT_TRUE(sandboxControl("sshd-kill-sessions"));
  RunResult r = run.finish(30s);
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(contains(r.out, stepStart(4, false) + "Failed: ")) << r.out;
  expectNoSleeperLeft();
  expectNoProcessLeft(mark_);
}

TEST_F(LongRunDirect, TheCommandsOwnStatusPassesThrough255Included) {
  for (int code : {0, 7, 255}) {
    RunResult r = runKorvane({"echo hi; exit " + std::to_string(code)}, env());
    EXPECT_EQ(r.status, code) << r.out;
    EXPECT_TRUE(contains(r.out, "hi\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "worked again")) << r.out;
    if (code == 255) {
      EXPECT_TRUE(contains(r.out, stepLine(4, "Failed: exit status 255", false))) << r.out;
    }
  }
  EXPECT_EQ(runOnHost("ls /tmp | grep '^kv_cmd_'; true"), "");
}

}  // namespace

}  // namespace korvane
