// The sandbox's link emulator, seen from the outside with the system's ssh and
// a whole korvane run: it relays, shapes, drops and black-holes connections.
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "sandbox.h"

namespace korvane {

using namespace std::chrono_literals;

namespace {

std::vector<std::string> sshThroughLink(const std::string& command) {
  return sshToHost(sandbox().linkPort, command);
}

// The command line of sshThroughLink, for a shell that feeds it.
std::string shellWords(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& word : argv) line += " '" + word + "'";
  return line;
}

}  // namespace

TEST(LinkEmulator, RelaysSshAndAWholeRunAndCountsConnections) {
  LinkShape link("rtt_ms=20");
  const LinkStats before = linkStats();
  RunResult echo = CapturedRun(sshThroughLink("echo through")).finish(60s);
  EXPECT_EQ(echo.status, 0) << echo.err;
  EXPECT_EQ(echo.out, "through\n");
  EXPECT_EQ(CapturedRun(sshThroughLink("exit 7")).finish(60s).status, 7);
  const LinkStats afterSsh = linkStats();
  EXPECT_EQ(afterSsh.connections, before.connections + 2);
  EXPECT_GT(afterSsh.upBytes, before.upBytes);
  EXPECT_GT(afterSsh.downBytes, before.downBytes);

  // Tickets name the relay once asked to; the service is reached through the
  // link as well.
  ASSERT_TRUE(sandboxControl("ticket-port link"));
  UserHome user;
  TempFolder project;
  writeProject(project.path(), {{"main.py", "open('out.txt', 'w').write('linked\\n')\n"}});
  KorvaneEnv env = userEnv(user);
  env.apiUrl = sandbox().linkHttpUrl;
  RunResult run = runKorvane({project.path()}, env, "", 180s);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(readFile(project.file("out.txt")), "linked\n");
  EXPECT_GT(linkStats().connections, afterSsh.connections);
}

TEST(LinkEmulator, ShapingNeverDeliversEarly) {
  // Lower bounds only: a loaded machine can make things slower, never faster.
  const std::string down = shellWords(sshThroughLink("head -c 2000000 /dev/zero"));
  const std::string up = shellWords(sshThroughLink("cat > /dev/null"));
  struct Case {
    std::string settings;
    std::string shellLine;
    std::chrono::milliseconds atLeast;
  } cases[] = {
      // An ssh session takes several round trips: the handshake, the key
      // exchange, the authentication, the command.
      {"rtt_ms=200", shellWords(sshThroughLink("true")), 600ms},
      {"down_kbit=8000", down + " > /dev/null", 2000ms},  // 2 MB at 1 MB/s
      {"up_kbit=8000", "head -c 2000000 /dev/zero |" + up, 2000ms},
  };
  for (const auto& c : cases) {
    LinkShape link(c.settings);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = CapturedRun({"sh", "-c", c.shellLine}).finish(120s);
    EXPECT_EQ(r.status, 0) << c.settings << ": " << r.err;
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast) << c.settings;
  }
}

TEST(LinkEmulator, DropEndsEverySessionAndKeepsListening) {
  LinkShape link;
  CapturedRun first(sshThroughLink("echo started; sleep 60"));
  CapturedRun second(sshThroughLink("echo started; sleep 60"));
  ASSERT_TRUE(first.waitForOutput("started", 60s));
  ASSERT_TRUE(second.waitForOutput("started", 60s));
  ASSERT_TRUE(sandboxControl("link-drop"));
  EXPECT_EQ(first.finish(30s).status, 255);
  EXPECT_EQ(second.finish(30s).status, 255);
  RunResult again = CapturedRun(sshThroughLink("echo again")).finish(60s);
  EXPECT_EQ(again.out, "again\n") << again.err;
}

TEST(LinkEmulator, BlackHoleStallsWithoutClosingAndThenGoesOn) {
  LinkShape link;
  const std::string flag = "link-blackhole-flag";
  runOnHost("rm -f " + flag);
  // Ticks until the flag appears (made over a direct connection), then "done".
  CapturedRun session(sshThroughLink("for i in $(seq 600); do [ -e " + flag +
                                     " ] && break; echo tick; sleep 0.1; done; echo done"));
  ASSERT_TRUE(session.waitForOutput("tick", 60s));
  ASSERT_TRUE(sandboxControl("link-blackhole on"));
  CapturedRun late(sshThroughLink("echo late"));

  // What was already on its way arrives; then nothing does, and nothing ends.
  session.waitForOutput("done", 2s);
  const std::size_t stalledAt = session.soFar().out.size();
  EXPECT_FALSE(session.waitForOutput("done", 2s));
  EXPECT_EQ(session.soFar().out.size(), stalledAt);
  EXPECT_FALSE(late.waitForOutput("late", 1s));

  runOnHost("touch " + flag);
  ASSERT_TRUE(sandboxControl("link-blackhole off"));
  RunResult finished = session.finish(60s);
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_TRUE(finished.out.ends_with("tick\ndone\n")) << finished.out;
  RunResult lateDone = late.finish(60s);
  EXPECT_EQ(lateDone.status, 0) << lateDone.err;
  EXPECT_EQ(lateDone.out, "late\n");
  runOnHost("rm -f " + flag);
}

}  // namespace korvane
