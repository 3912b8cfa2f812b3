// The command line, step 1 and the direct remote command, run for real against
// the sandbox's service and GPU host.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e_support.h"
#include "os/files.h"
#include "sandbox.h"

namespace korvane {

using namespace std::chrono_literals;

namespace {

const std::string kStep1Done = "\x1b[34m [1/6] \x1b[32mConnected (Balance: €12.40)\x1b[0m (";

// The widest line as a terminal shows it: escapes take no columns, a
// carriage return starts the line again.
int widestLine(const std::string& text) {
  int widest = 0, column = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == 0x1b) {
      while (at < text.size() && !(text[at] >= 0x40 && text[at] <= 0x7e && text[at] != '[')) ++at;
    } else if (c == '\r' || c == '\n') {
      column = 0;
    } else if ((c & 0xc0) != 0x80) {
      widest = std::max(widest, ++column);
    }
  }
  return widest;
}

}  // namespace

TEST(DirectCommand, UsageNeedsNoTokenAndNoService) {
  clearServiceRequests();
  KorvaneEnv env;  // no HOME at all
  RunResult r = runKorvane({}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Usage: korvane <file_or_dir> [args]\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(serviceRequests().empty());
}

TEST(DirectCommand, MissingTokenSaysWhereItGoes) {
  clearServiceRequests();
  TempFolder home;
  KorvaneEnv env;
  env.home = home.path();
  RunResult r = runKorvane({"nvidia-smi"}, env);
  EXPECT_EQ(r.status, 77);
  EXPECT_EQ(r.out, "");
  const std::string file = home.path() + "/.korvane/.kv_token";
  EXPECT_EQ(r.err, "korvane: not logged in: no token in " + file +
                       "\nSave the bearer token that the service issued for your account in " +
                       file + " and run the command again.\n");
  EXPECT_TRUE(serviceRequests().empty());
}

// A typo ends here, with the usage status, before the service is asked.
TEST(DirectCommand, TyposSpendNoTicket) {
  UserHome user;
  TempFolder dir;
  writeFile(dir.file("train.py"), "print('hi')\n");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"trian.py"}, "korvane: trian.py: no such file or directory\n"},
      {{"./trian.py", "--lr", "1"}, "korvane: ./trian.py: no such file or directory\n"},
      {{"../proj9/"}, "korvane: ../proj9/: no such file or directory\n"},
      {{"-v"}, "korvane: unknown option -v\nTry 'korvane --help' for more.\n"},
      {{"--verbose", "train.py"},
       "korvane: unknown option --verbose\nTry 'korvane --help' for more.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    clearServiceRequests();
    RunResult r = runKorvane(c.args, userEnv(user), dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error);
    EXPECT_TRUE(serviceRequests().empty());
  }
}

// The service's refusals say what to do, and a rejected token is "not logged
// in".
TEST(DirectCommand, RefusalsByTheServiceSayWhatToDo) {
  UserHome user;
  const struct {
    int status;
    int exit;
    std::string line;
  } cases[] = {
      {401, 77, "The service rejected your token (HTTP 401: refused)"},
      {402, 69, "No credit left on your account (HTTP 402: refused); top it up"},
      {429, 69, "The service is busy (HTTP 429: refused); try again later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    setScenario("refused", {{"status", c.status}, {"body", R"({"error":"refused"})"}});
    KorvaneEnv env = userEnv(user);
    env.apiUrl = sandbox().httpUrl + "/s/refused";
    RunResult r = runKorvane({"true"}, env);
    EXPECT_EQ(r.status, c.exit);
    EXPECT_TRUE(contains(r.out, "\x1b[34m [1/6] \x1b[31m" + c.line)) << r.out;
    EXPECT_EQ(contains(r.err, "Save the bearer token"), c.exit == 77) << r.err;
  }
}

TEST(DirectCommand, RunsOnTheHostWithArgumentsRegroupedAndShowsSteps1And4) {
  UserHome user("tok-123\n");
  clearServiceRequests();
  // "a b" is one argument here; the remote shell sees the words a and b.
  RunResult r = runKorvane({"printf", "[%s]", "--name", "a b"}, userEnv(user));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, kStep1Done)) << r.out;
  EXPECT_TRUE(contains(r.out, "[--name][a][b]")) << r.out;
  EXPECT_TRUE(contains(r.out, "\x1b[34m [4/6] \x1b[32mDone\x1b[0m (")) << r.out;
  for (const char* absent : {"[2/6]", "[3/6]", "[5/6]", "[6/6]", "GPU OUTPUT"}) {
    EXPECT_FALSE(contains(r.out, absent)) << absent;
  }
  auto requests = serviceRequests();
  ASSERT_EQ(requests.size(), 1u);  // no telemetry on this path
  EXPECT_EQ(requests[0]["path"], "/api/gpu/request-ticket");
  EXPECT_EQ(requestHeader(requests[0], "Authorization"), "Bearer tok-123");
  EXPECT_EQ(requestHeader(requests[0], "Content-Type"), std::nullopt);
}

TEST(DirectCommand, RemoteStatusIsTheExitStatusAndStep4SaysSo) {
  UserHome user;
  RunResult r = runKorvane({"echo out; echo err >&2; exit 7"}, userEnv(user));
  EXPECT_EQ(r.status, 7);
  EXPECT_TRUE(contains(r.out, "out\n"));
  EXPECT_EQ(r.err, "err\n");
  EXPECT_TRUE(contains(r.out, "\x1b[34m [4/6] \x1b[31mFailed: exit status 7\x1b[0m (")) << r.out;
}

TEST(DirectCommand, ALocalPathIsNeverARemoteCommand) {
  UserHome user;
  TempFolder dir;
  std::ofstream(dir.file("true")) << "";
  RunResult r = runKorvane({"true"}, userEnv(user), dir.path());
  EXPECT_TRUE(contains(r.out, "[2/6]")) << r.out;
  EXPECT_FALSE(contains(r.out, "[4/6]")) << r.out;
}

// A command line that looks like an ssh option is, after "--", sent to the
// host's shell as a command, and nothing runs here.
TEST(DirectCommand, ACommandLikeAnSshOptionRunsOnTheHostOnly) {
  UserHome user;
  TempFolder dir;
  const std::string marker = dir.file("pwned");
  RunResult r = runKorvane({"--", "-oProxyCommand=touch " + marker}, userEnv(user), dir.path());
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.status, 255) << r.out << r.err;
  EXPECT_FALSE(fileStatus(marker, false)) << "ran locally";
  EXPECT_TRUE(contains(r.err + r.out, "-oProxyCommand")) << r.out << r.err;
}

TEST(DirectCommand, FramesAnimateWhileTheServiceIsSlow) {
  UserHome user;
  setScenario("slow", {{"delay_ms", 450}});
  KorvaneEnv env = userEnv(user);
  env.apiUrl = sandbox().httpUrl + "/s/slow";
  RunResult r = runOnTerminal(80, {"true"}, env);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string frame = "\x1b[2K\r\x1b[34m \x1b[2m[1/6]\x1b[0m \x1b[36m Authenticating... ";
  EXPECT_TRUE(contains(r.out, frame + "0.1s ⠋")) << r.out;
  EXPECT_TRUE(contains(r.out, frame + "0.2s ⠙")) << r.out;
  EXPECT_TRUE(contains(r.out, frame + "0.4s ⠸")) << r.out;
  EXPECT_LT(r.out.find("⠋"), r.out.find("Connected"));
}

// In a narrow pane no frame wraps; the host's output starts on a line of its
// own in the terminal's colours; the run ends with its whole time.
TEST(DirectCommand, ATerminalGetsFramesThatFitAndACleanLineForTheHost) {
  UserHome user;
  setScenario("slow", {{"delay_ms", 300}});
  KorvaneEnv env = userEnv(user);
  env.apiUrl = sandbox().httpUrl + "/s/slow";
  RunResult r = runOnTerminal(24, {"echo", "from the host"}, env);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string frames = r.out.substr(0, r.out.find("Connected"));
  EXPECT_TRUE(contains(frames, "\x1b[2m[1/6]\x1b[0m \x1b[36m Authenticati")) << frames;
  EXPECT_LE(widestLine(frames), 23) << frames;
  EXPECT_TRUE(contains(r.out, "\x1b[0m\nfrom the host\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\x1b[34m Total time: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "s · Balance: €12.40\x1b[0m\n")) << r.out;
}

// Into a file or a pipe: plain lines, no escapes and no carriage returns;
// with --quiet only the host's own output.
TEST(DirectCommand, APipeGetsPlainLinesAndQuietOnlyTheHostsOutput) {
  UserHome user;
  KorvaneEnv env = userEnv(user);
  env.drop.push_back("CLICOLOR_FORCE");
  RunResult r = runKorvane({"printf 'name\\nA100\\n'"}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "\x1b")) << r.out;
  EXPECT_FALSE(contains(r.out, "\r")) << r.out;
  EXPECT_TRUE(contains(r.out, " [1/6] Connected (Balance: €12.40) (")) << r.out;
  EXPECT_TRUE(contains(r.out, "name\nA100\n [4/6] Done (")) << r.out;

  for (const char* quiet : {"-q", "--quiet"}) {
    r = runKorvane({quiet, "printf 'name\\nA100\\n'"}, userEnv(user));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "name\nA100\n");
    EXPECT_EQ(r.err, "");
    r = runKorvane({quiet, "exit 3"}, userEnv(user));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "[4/6] \x1b[31mFailed: exit status 3")) << r.err;
  }
}

TEST(DirectCommand, NoTicketStopsAtStep1AndStartsNoSsh) {
  UserHome user;
  setScenario("nohost", {{"status", 503}, {"body", R"({"error":"no GPU available"})"}});
  struct Case {
    std::string url;
    std::string why;
  } cases[] = {
      {"http://127.0.0.1:1", "cannot reach the service"},
      {sandbox().httpUrl + "/s/nohost",
       "The service is busy (HTTP 503: no GPU available); try again later"},
      {"/", "No GPU ticket: "},
  };
  for (const auto& c : cases) {
    KorvaneEnv env = userEnv(user);
    env.apiUrl = c.url;
    // PATH without ssh: had the run gone on, it would have said so.
    env.set.push_back("PATH=/nonexistent");
    RunResult r = runKorvane({"true"}, env);
    EXPECT_EQ(r.status, 69) << c.url;
    EXPECT_TRUE(contains(r.out, "\x1b[34m [1/6] \x1b[31m")) << r.out;
    EXPECT_TRUE(contains(r.out, c.why)) << r.out;
    EXPECT_FALSE(contains(r.out, "[4/6]")) << r.out;
  }
}

TEST(DirectCommand, AHostThatCannotBeReachedIsNamedAndExits255) {
  UserHome user;
  setScenario("closed", {{"ssh_port", 1}});
  KorvaneEnv env = userEnv(user);
  env.apiUrl = sandbox().httpUrl + "/s/closed";
  RunResult r = runKorvane({"true"}, env);
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(contains(r.out, "Connection refused")) << r.out;
}

TEST(DirectCommand, AChangedHostKeyIsRefusedWithAWayOut) {
  const SandboxInfo& s = sandbox();
  UserHome user;
  // The user has met host #1 before under another key: host #2's.
  std::ofstream(user.knownHostsFile())
      << "[127.0.0.1]:" << s.sshPort << " " << s.hostKeyBPub << "\n";
  RunResult r = runKorvane({"touch", "/tmp/korvane-should-not-exist"}, userEnv(user));
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(contains(r.out, "the GPU host's key has changed")) << r.out;
  EXPECT_TRUE(contains(r.out, "ssh-keygen -R \"[127.0.0.1]:" + std::to_string(s.sshPort) +
                                  "\" -f " + user.knownHostsFile()))
      << r.out;
  EXPECT_EQ(runOnHost("ls /tmp/korvane-should-not-exist 2>/dev/null; true"), "");
}

// Home folders whose names hold what ssh would split or expand: a space, as on
// many laptops, and quotes, "%", "$" and non-ASCII letters. The first host key
// is remembered there, and the shared connection's folder is gone afterwards.
TEST(DirectCommand, TheFirstHostKeyIsRememberedInTheUsersFolder) {
  for (const char* prefix : {"korvane home-", "korvane O'Brien \"q\" 100%d ${HOME} $x \u00fc-"}) {
    SCOPED_TRACE(prefix);
    TempFolder home(prefix);
    UserHome user;
    ASSERT_EQ(capture({"cp", "-a", user.korvaneDir(), home.path()}).status, 0);
    KorvaneEnv env = userEnv(user);
    env.home = home.path();
    RunResult r = runKorvane({"true"}, env);
    EXPECT_EQ(r.status, 0) << r.out;
    // The entry may be hashed; ssh-keygen finds it either way.
    std::string name = "[127.0.0.1]:" + std::to_string(sandbox().sshPort);
    RunResult found = capture({"ssh-keygen", "-F", name, "-f", home.file(".korvane/known_hosts")});
    EXPECT_EQ(found.status, 0) << found.out << found.err;
    RunResult left =
        capture({"sh", "-c", "ls -a \"$1\" | grep '^ssh-'", "sh", home.file(".korvane")});
    EXPECT_EQ(left.out, "");
  }
}

}  // namespace korvane
