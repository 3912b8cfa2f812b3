#include "run/driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "archive_test_support.h"
#include "base/text.h"
#include "fake_host.h"
#include "host/remote_commands.h"
#include "os/child.h"
#include "os/environment.h"
#include "os/local_port.h"
#include "run/run_record.h"
#include "test_support.h"
#include "ui/progress.h"
#include "upload/archive_producer.h"

namespace korvane {

TEST(Driver, EachOutcomeHasItsExitStatus) {
  const struct {
    RunOutcome outcome;
    int status;
  } cases[] = {
      {{Outcome::Succeeded}, 0},
      {{Outcome::ProgramStatus, 0}, 0},
      {{Outcome::ProgramStatus, 3}, 3},
      {{Outcome::ProgramStatus, 255}, 255},
      {{Outcome::Usage}, 1},
      {{Outcome::NoService}, 69},
      {{Outcome::RunLost}, 70},
      {{Outcome::ResultsMissing}, 74},
      {{Outcome::OutOfReach}, 75},
      {{Outcome::TakenOver}, 75},
      {{Outcome::NotLoggedIn}, 77},
      {{Outcome::Interrupted}, 130},
      {{Outcome::HostFailed}, 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exitStatus(c.outcome), c.status) << static_cast<int>(c.outcome.outcome);
  }
}

namespace {

// Ctrl-C as the test delivers it; writes into a reader that has gone fail,
// as they do in the program.
class TestInterrupts : public Interrupts {
 public:
  void catchAll() override { ignoreBrokenPipes(); }
  bool interrupted() override { return arrived > 0; }
  bool interruptedAgain() override { return arrived > 1; }
  bool sessionEnding() override { return false; }
  void exitAtOnce(bool) override {}
  std::atomic<int> arrived{0};
};

// The service: a ticket for 127.0.0.1:22 (or the answer set), the ticket
// requests it gets, and the telemetry records, each after calling
// onTelemetry when it is given.
class FakeService {
 public:
  // What happens while the telemetry arrives, before it is answered.
  void onTelemetry(std::function<void()> then) { onTelemetry_ = std::move(then); }
  HttpTransport transport() {
    return [this](const HttpRequest& request) -> HttpResult {
      if (request.url.ends_with("/api/gpu/telemetry")) {
        if (onTelemetry_) onTelemetry_();
        std::lock_guard<std::mutex> lock(mutex_);
        telemetry_.push_back(request.body);
        return HttpResponse{200, "", true};
      }
      std::lock_guard<std::mutex> lock(mutex_);
      ++tickets_;
      return answer;
    };
  }
  std::vector<std::string> telemetry() {
    std::lock_guard<std::mutex> lock(mutex_);
    return telemetry_;
  }
  int tickets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tickets_;
  }

  HttpResponse answer{200, R"({"host":"127.0.0.1","ssh_port":22,"user_balance":1.5})", true};

 private:
  std::function<void()> onTelemetry_;
  std::mutex mutex_;
  std::vector<std::string> telemetry_;
  int tickets_ = 0;
};

// The test's host, lent to a run, which destroys what its factory made.
class LentHost : public RemoteHost {
 public:
  explicit LentHost(RemoteHost& host) : host_(host) {}
  ExitStatus run(const std::string& commandLine, RemoteWiring wiring, RemoteFiles files,
                 OnInterrupt onInterrupt, const std::vector<PortForward>& forwards) override {
    return host_.run(commandLine, wiring, files, onInterrupt, forwards);
  }
  std::string explainFailure(const ExitStatus& status) override {
    return host_.explainFailure(status);
  }
  ExitStatus look(const std::string& commandLine, std::chrono::seconds connectLimit) override {
    return host_.look(commandLine, connectLimit);
  }

 private:
  RemoteHost& host_;
};

std::string frame(char kind, const std::string& payload) {
  return kind + std::to_string(payload.size()) + "\n" + payload;
}

const std::string kHello = frame(kFrameHello, "");

// The results archive as the run's session sends it after the exit status,
// after its frame; with the fetched frame when the whole archive came and
// the fetch succeeded.
std::string resultsFrames(const std::string& archive, bool whole = true) {
  const std::string frames = frame(kFrameResults, "") + archive;
  return whole ? frames + frame(kFrameFetched, "") : frames;
}

// The run's session that ends with the program's status and its whole
// results, then waits for the word.
FakeSession endsWithResults(const std::string& before, const std::string& status,
                            const std::string& archive, int code = 0) {
  return {before + frame(kFrameStatus, status) + resultsFrames(archive), code, {}, {}, true};
}

// The archive of a folder, as the host's fetch would send it.
std::string packed(const std::string& folder) {
  Result<FileInfo> status = fileStatus(folder, true);
  EXPECT_TRUE(status) << status.error();
  Result<std::unique_ptr<ArchiveProducer>> producer =
      ArchiveProducer::start(*status, folder, ArchiveOptions{});
  EXPECT_TRUE(producer) << producer.error();
  std::string bytes;
  char buffer[4096];
  for (std::int64_t n; (n = readSome((*producer)->archive(), buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// What a whole run reaches of the world, all of it the test's, with a quick
// reconnection.
struct TestWorld {
  explicit TestWorld(const std::string& home) {
    world.out = &out;
    world.errors = &errors;
    world.clock = &clock;
    world.transport = service.transport();
    world.home = home;
    world.interrupts = &interrupts;
    world.follow.bound = std::chrono::milliseconds(200);
    world.follow.firstWait = std::chrono::milliseconds(1);
    world.follow.longestWait = std::chrono::milliseconds(4);
    // The scripted host answers the run's sessions in order; no sync comes between.
    world.liveSync = std::nullopt;
    world.environment = [](const char*) { return std::string(); };
  }
  FakeService service;
  StringOutput out{true}, errors;
  FakeClock clock;
  TestInterrupts interrupts;
  RunWorld world;
};

// Checks that the texts were shown in this order.
void expectInOrder(const std::string& shown, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const std::string& text : texts) {
    std::size_t found = shown.find(text, at);
    EXPECT_NE(found, std::string::npos) << "\"" << text << "\" missing in:\n" << shown;
    if (found != std::string::npos) at = found + text.size();
  }
}

// Whether a session of its own removed the run's files.
bool removedFiles(const std::vector<std::string>& commands) {
  for (const std::string& command : commands) {
    if (command.starts_with("rm -rf /tmp/kv_")) {
      return true;
    }
  }
  return false;
}

// Whether a command sent to the host is the stop, the kill, the fetch or the
// removal of a session of its own.
bool isCommand(const std::string& command, const std::string& which) {
  // The fetch's last argument names the list of what the run folder holds.
  if (which == "fetch") return command.ends_with(".present");
  if (which == "remove") return command.starts_with("rm -rf /tmp/kv_");
  return command.ends_with(which == "kill" ? " kill"
                                           : " stop " + std::to_string(kStopGrace.count()));
}

}  // namespace

// Whole runs through runCommand against a fake host and service: what the
// console shows, the exit status, and whether the run's remote files were
// removed (by the word on the run's own session, or in a session of their own).
TEST(Driver, WholeRunsEndWithTheirStatusAndSayWhy) {
  TempFolder home;
  makeFolders(home.file(".korvane"));
  writeFile(home.file(".korvane/.kv_token"), "token\n");
  writeFile(home.file(".korvane/.kv_ident"), "key\n");
  TempFolder results;
  writeFile(results.file("out.txt"), "made on the host\n");
  // After out.txt, enough that an archive cut before its end holds out.txt whole.
  writeFile(results.file("zz.bin"), noiseBytes(300000));
  const std::string archive = packed(results.path());
  const std::string cutArchive = archive.substr(0, archive.size() - 100000);
  const std::string withRefused = archive_test::gzipped(
      archive_test::rawTar({{"out.txt", '0', "made on the host\n"}, {"fifo", '6'}}));

  TestInterrupts* interrupts = nullptr;  // the case's own, set before each run
  auto ctrlC = [&interrupts] { ++interrupts->arrived; };
  auto ctrlCTwice = [&interrupts] { interrupts->arrived += 2; };
  StringOutput* shownSoFar = nullptr;  // the case's console
  // Ctrl-C once the run has said it succeeded, while it reports.
  auto ctrlCAfterSuccess = [&] {
    for (int i = 0; i < 500 && !contains(shownSoFar->text(), "Success"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ctrlC();
  };
  // Ctrl-C (once or twice) once the program's end has been shown, while the
  // results come: the run's session no longer carries it as a word.
  auto afterTheEnd = [&](std::function<void()> interrupt) {
    return [&, interrupt] {
      for (int i = 0; i < 500 && !contains(shownSoFar->text(), closingBanner()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      interrupt();
    };
  };
  const std::string finished = kHello + frame(kFrameOutput, "hello\n");
  // The run's session that waits, once it has sent everything, for the run's
  // report to come to the service (10 s at the most), before it hears the
  // word to remove the files.
  struct {
    std::mutex mu;
    std::condition_variable came;
    bool reported = false;
    bool beforeTheEnd = false;  // the report came while the session waited
  } report;
  FakeSession waitsForTheReport = endsWithResults(finished, "0", archive);
  waitsForTheReport.then = [&] {
    std::unique_lock<std::mutex> lock(report.mu);
    report.beforeTheEnd =
        report.came.wait_for(lock, std::chrono::seconds(10), [&] { return report.reported; });
  };
  auto reported = [&] {
    std::lock_guard<std::mutex> lock(report.mu);
    report.reported = true;
    report.came.notify_all();
  };
  const std::string hostKeyChanged = "the GPU host's key has changed";
  const std::string workspace = "WORKSPACE";  // stands for the local folder
  // The hand-fetch line as the platform prints it (through cmd on Windows).
  const std::string handFetch = std::string(kWindows ? "cmd /c \"" : "") + "ssh -p 22 -i \"";
  struct Case {
    const char* name;
    std::string target;
    std::vector<FakeSession> script;
    FakeSession rest;
    int status;
    std::vector<std::string> shown;  // in this order
    bool removed;
    bool merged;    // out.txt arrived
    bool reported;  // the run's end went to the service
    std::vector<std::string> notShown = {};
    // Commands sent, in this order, each named by a part of it.
    std::vector<std::string> sent = {};
    std::function<void()> onTelemetry = {};
    std::string heard = {};    // when given, what the sessions heard
    std::size_t sessions = 0;  // when given, how many sessions the run took
  };
  const Case cases[] = {
      {"success",
       workspace,
       {endsWithResults(finished, "0", archive)},
       {"", kSshFailed},
       0,
       {"Uploaded", "hello\n", "Results Merged ✓", "Success"},
       true,
       true,
       true},
      {"success, reported while the session removes the files",
       workspace,
       {waitsForTheReport},
       {"", kSshFailed},
       0,
       {"Results Merged ✓", "Success"},
       true,
       true,
       true,
       {},
       {},
       reported},
      {"upload interrupted",
       workspace,
       {{"", 130, ctrlC}},
       {"", 0},
       130,
       {"[3/6] \x1b[31mInterrupted", "\x1b[0m"},
       true,
       false,
       false},
      {"unpack failed",
       workspace,
       {{"", 2}},
       {"", 0},
       255,
       {"Upload failed: exit status 2"},
       true,
       false,
       false},
      {"out of reach",
       workspace,
       {{finished, kSshFailed}},
       {"", kSshFailed},
       75,
       {"hello\n", "reconnecting...", "stayed out of reach for 0 s; the program is still running"},
       false,
       false,
       true},
      {"merge failed",
       workspace,
       {endsWithResults(finished, "0", "not an archive")},
       {"", kSshFailed},
       74,
       {"cannot merge the results", "Run finished, but its results did not arrive",
        "\x1b[31mThe results are still on the GPU host 127.0.0.1:22 in /tmp/kv_",
        ", fetch them with: " + handFetch +
            joinPath(joinPath(home.path(), ".korvane"), ".kv_ident")},
       false,
       false,
       true},
      {"an entry refused here stays on the host with the rest",
       workspace,
       {endsWithResults(finished, "0", withRefused)},
       {"", kSshFailed},
       74,
       {"Results Merged ✓", "Refused fifo: a named pipe",
        "Run finished, but not all of its results could be placed here",
        "\x1b[31m1 entry stayed on the GPU host 127.0.0.1:22 in /tmp/kv_",
        ": fifo; rejoin it with: korvane --attach kv_",
        "Without korvane, fetch them with: " + handFetch},
       false,
       true,
       true},
      {"a command the host lacks, named after the run",
       workspace,
       {endsWithResults(kHello + frame(kFrameErrors, "run.sh: line 2: nv") +
                            frame(kFrameErrors, "cc: command not found\n"),
                        "127", archive)},
       {"", kSshFailed},
       127,
       {"Results Merged ✓", "Run failed: exit status 127",
        "\nkorvane: the GPU host has no nvcc, which this run needs\n"},
       true,
       true,
       true},
      {"the shell's word without 127",
       workspace,
       {endsWithResults(kHello + frame(kFrameErrors, "sh: 1: nvcc: not found\n"), "1", archive)},
       {"", kSshFailed},
       1,
       {"Run failed: exit status 1"},
       true,
       true,
       true,
       {"has no nvcc"}},
      {"the program's own 255",
       workspace,
       {endsWithResults(finished, "255", archive)},
       {"", kSshFailed},
       255,
       {"hello\n", "Results Merged ✓", "Run failed: exit status 255"},
       true,
       true,
       true},
      {"ssh's 255 after the unpack is a lost connection, made again",
       workspace,
       {{finished, kSshFailed}, endsWithResults(kHello, "0", archive)},
       {"", kSshFailed},
       0,
       {"hello\n", "The connection to the GPU host was lost; reconnecting...\n", "Results Merged ✓",
        "Success"},
       true,
       true,
       true},
      {"ssh's 255 before the unpack",
       workspace,
       {{"", kSshFailed}},
       {"", 0},
       255,
       {"Upload failed: the connection failed"},
       true,
       false,
       false},
      {"Ctrl-C during the fetch",
       workspace,
       {{finished + frame(kFrameStatus, "0") + resultsFrames(archive, false), 0,
         afterTheEnd(ctrlC)}},
       {"", kSshFailed},
       130,
       {"[5/6] \x1b[31mInterrupted", "[6/6] \x1b[31mInterrupted",
        "The results are still on the GPU host", "\x1b[0m"},
       false,
       true,
       true},
      {"a second Ctrl-C kills the run at once and says where its files are",
       workspace,
       {{finished + frame(kFrameStatus, "0") + resultsFrames(archive, false), 0,
         afterTheEnd(ctrlCTwice)}},
       {"", 0},
       130,
       {"hello\n",
        "\x1b[31mKilled the program on the GPU host at once; its files are still on the GPU "
        "host 127.0.0.1:22 in /tmp/kv_",
        ", fetch them with: " + handFetch, "\x1b[0m"},
       false,
       true,
       false,
       {"[5/6]", "[6/6]"},
       {"kill"}},
      {"a second Ctrl-C while a lost run is stopped kills it",
       workspace,
       {{finished + frame(kFrameLost, ""), 0}, {"", 1, ctrlCTwice}},
       {"", 0},
       130,
       {"hello\n", "Killed the program on the GPU host at once", "\x1b[0m"},
       false,
       false,
       false,
       {"[5/6]", "[6/6]"},
       {"stop", "kill"}},
      {"a lost run is stopped before its results are fetched",
       workspace,
       {{finished + frame(kFrameLost, ""), 0}, {"", 0}, {archive, 0}},
       {"", kSshFailed},
       70,
       {"hello\n", "Results Merged ✓",
        "Run failed: the run ended on the GPU host without an exit status"},
       true,
       true,
       true,
       {"Stopping the program"},
       {"stop", "fetch"}},
      {"a fetch cut by a lost connection is made again, whole",
       workspace,
       {{finished + frame(kFrameStatus, "0") + resultsFrames(cutArchive, false), kSshFailed},
        {archive, 0}},
       {"", kSshFailed},
       0,
       {"hello\n", "lost while the results came; fetching them again...\n", "Results Merged ✓",
        "Success"},
       true,
       true,
       true,
       {"Kept your own changes", "reconnecting"},
       {"fetch"}},
      {"the word to remove went, then the session broke: removed in a session of its own",
       workspace,
       {endsWithResults(finished, "0", archive, kSshFailed)},
       {"", 0},
       0,
       {"hello\n", "Results Merged ✓", "Success"},
       true,
       true,
       true,
       {"reconnecting"},
       {"remove"}},
      {"a changed host key stops the run at once with its message",
       workspace,
       {{finished, kSshFailed, {}, hostKeyChanged}},
       {"", kSshFailed},
       255,
       {"hello\n", "[6/6] \x1b[31mRun failed: " + hostKeyChanged, "The results are still"},
       false,
       false,
       true,
       {"reconnecting", "[5/6]"}},
      {"Ctrl-C while the run reports its success leaves it a success",
       workspace,
       {endsWithResults(finished, "0", archive)},
       {"", kSshFailed},
       0,
       {"Results Merged ✓", "Success"},
       true,
       true,
       true,
       {},
       {},
       ctrlCAfterSuccess},
      {"Ctrl-C during the follow stops the run on its own session, which then sends the results",
       workspace,
       {{finished,
         0,
         ctrlC,
         {},
         true,
         frame(kFrameOutput, "saving\n") + frame(kFrameStatus, "130") + resultsFrames(archive)}},
       {"", kSshFailed},
       130,
       {"Stopping the program on the GPU host… (Ctrl-C again kills it at once)\n", "saving\n",
        "Results Merged ✓", "[6/6] \x1b[31mInterrupted", "\x1b[0m"},
       true,
       true,
       true,
       {"The results are still"},
       {},
       {},
       "stop\nrm\n",
       1},
      {"the stopping line comes after the program's unfinished line is ended",
       workspace,
       {{kHello + frame(kFrameOutput, "epoch 1/10"),
         0,
         [&] {
           for (int i = 0; i < 500 && !contains(shownSoFar->text(), "epoch 1/10"); ++i) {
             std::this_thread::sleep_for(std::chrono::milliseconds(10));
           }
           ctrlC();
         },
         {},
         true,
         frame(kFrameOutput, "saving\n") + frame(kFrameStatus, "130") + resultsFrames(archive)}},
       {"", kSshFailed},
       130,
       {"epoch 1/10\nStopping the program on the GPU host", "saving\n"},
       true,
       true,
       true,
       {},
       {},
       {},
       "stop\nrm\n",
       1},
      {"a second Ctrl-C during the follow kills the run on its own session",
       workspace,
       {{finished, 1, ctrlCTwice, {}, false, frame(kFrameStatus, "137")}},
       {"", 0},
       130,
       {"Stopping the program on the GPU host",
        "\x1b[31mKilled the program on the GPU host at once; its files are still on the GPU "
        "host 127.0.0.1:22 in /tmp/kv_",
        "\x1b[0m"},
       false,
       false,
       false,
       {"[5/6]", "[6/6]"},
       {},
       {},
       "stop\nkill\n",
       1},
      {"a session that drops after the stop word: the run is stopped in a session of its own",
       workspace,
       {{finished, kSshFailed, ctrlC, {}, false, ""}, {"", 0}, {archive, 0}},
       {"", 0},
       130,
       {"Stopping the program on the GPU host", "Results Merged ✓", "[6/6] \x1b[31mInterrupted"},
       true,
       true,
       true,
       {"reconnecting"},
       {"stop", "fetch", "remove"},
       {},
       "stop\n",
       4},
      {"the direct command's lost connection",
       "nvidia-smi",
       {{"", kSshFailed}, {"", 1}},
       {"", kSshFailed},
       255,
       {"[4/6] \x1b[31mFailed: the connection failed"},
       false,
       false,
       false},
      {"the direct command's own 255",
       "nvidia-smi",
       {{"", kSshFailed}, {"", 0}},
       {"", kSshFailed},
       255,
       {"[4/6] \x1b[31mFailed: exit status 255"},
       false,
       false,
       false},
      {"the direct command's own status",
       "nvidia-smi",
       {{"", 3}},
       {"", kSshFailed},
       3,
       {"[4/6] \x1b[31mFailed: exit status 3"},
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder local;
    writeFile(local.file("main.py"), "print('hello')\n");
    TestWorld test(home.path());
    interrupts = &test.interrupts;
    FakeHost host(c.script, c.rest);
    FakeService& service = test.service;
    test.service.onTelemetry(c.onTelemetry);
    shownSoFar = &test.out;
    const RunWorld& world = test.world;
    const std::string target = c.target == workspace ? local.path() : c.target;
    int status = runCommand(
        {"korvane", target},
        [&](const CliTicket& ticket) {
          EXPECT_EQ(ticket.Host, "127.0.0.1");
          return std::make_unique<LentHost>(host);
        },
        world);

    EXPECT_EQ(status, c.status);
    const std::string shown = test.out.text();
    expectInOrder(shown, c.shown);
    for (const std::string& text : c.notShown) EXPECT_FALSE(contains(shown, text)) << shown;
    std::size_t next = 0;
    const std::vector<std::string> commands = host.commands();
    for (const std::string& part : c.sent) {
      while (next < commands.size() && !isCommand(commands[next], part)) ++next;
      EXPECT_LT(next, commands.size()) << part << " not sent in order";
      ++next;
    }
    EXPECT_EQ(host.heard().ends_with("rm\n") || removedFiles(host.commands()), c.removed) << shown;
    if (!c.heard.empty()) {
      EXPECT_EQ(host.heard(), c.heard);
    }
    if (c.sessions > 0) {
      EXPECT_EQ(host.commands().size(), c.sessions);
    }
    // The stop is said once, whichever session carries it.
    EXPECT_EQ(shown.find("Stopping the program"), shown.rfind("Stopping the program")) << shown;
    if (c.name == std::string("success, reported while the session removes the files")) {
      EXPECT_TRUE(report.beforeTheEnd);
    }
    if (c.name == std::string("success")) {
      // A run that goes well takes one session: its results and the removal
      // of its files go on it.
      EXPECT_EQ(host.commands().size(), 1u);
      EXPECT_EQ(host.heard(), "rm\n");
    }
    EXPECT_EQ(readFile(local.file("out.txt")), c.merged ? "made on the host\n" : "");
    // A workspace run that got past the upload reports its end.
    const std::vector<std::string> telemetry = service.telemetry();
    ASSERT_EQ(telemetry.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_NE(telemetry[0].find(c.status == 0 ? "\"Success: " : "\"Failed: "), std::string::npos)
          << telemetry[0];
    }
    // A run is recorded on this machine once unpacked, until its files go.
    const bool left = c.target == workspace && !c.removed && contains(shown, "Uploaded");
    EXPECT_EQ(recordedRuns(home.path()).size(), left ? 1u : 0u);
    if (left) {
      EXPECT_TRUE(contains(shown, "korvane --attach kv_")) << shown;
    }
    for (const std::string& run : recordedRuns(home.path())) removeRunRecord(home.path(), run);
    // A removal of its own is never stopped by Ctrl-C: it is what an
    // interrupted run still has to do.
    for (const FakeHost::Call& call : host.calls()) {
      if (call.command.starts_with("rm -rf")) {
        EXPECT_EQ(call.onInterrupt, OnInterrupt::Finish) << call.command;
      }
    }
  }
}

namespace {

// One run through runCommand in a test: a home with a token and a key, the
// fake service, the console's two outputs and a clock that stands still.
struct TestRun {
  explicit TestRun(bool terminal = true, int columns = 0) : out(terminal, columns) {
    makeFolders(home.file(".korvane"));
    writeFile(home.file(".korvane/.kv_token"), "token\n");
    writeFile(home.file(".korvane/.kv_ident"), "key\n");
    world.out = &out;
    world.errors = &errors;
    world.clock = &clock;
    world.transport = service.transport();
    world.home = home.path();
    world.interrupts = &interrupts;
    world.follow.bound = std::chrono::milliseconds(200);
    world.follow.firstWait = std::chrono::milliseconds(1);
    world.follow.longestWait = std::chrono::milliseconds(4);
    // The scripted host answers the run's sessions in order; no sync comes between.
    world.liveSync = std::nullopt;
    world.environment = [this](const char* name) {
      return std::string(name) == "TERM" ? term : std::string(name) == "NO_COLOR" ? noColour : "";
    };
  }
  int run(const std::vector<std::string>& args, RemoteHost& host) {
    std::vector<std::string> argv{"korvane"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(
        argv, [&](const CliTicket&) { return std::make_unique<LentHost>(host); }, world);
  }

  TempFolder home;
  FakeService service;
  StringOutput out, errors;
  FakeClock clock;
  TestInterrupts interrupts;
  RunWorld world;
  std::string term = "xterm";
  std::string noColour;
};

}  // namespace

// The arguments after a file or folder reach the program word for word, and
// the hook gets them quoted inside its one command line; the direct
// command's words make one command line, as ssh joins them.
TEST(Driver, ArgumentsReachTheProgramAsTyped) {
  TempFolder local;
  writeFile(local.file("train.py"), "print('hi')\n");
  const std::vector<std::string> typed = {"--prompt", "a photo of a cat", "it's", "(", "$HOME",
                                          "*",        "a;echo INJECTED"};
  const std::string quoted =
      " --prompt 'a photo of a cat' 'it'\\''s' '(' '$HOME' '*' 'a;echo INJECTED'";
  // The wrapper reaches the host as one quoted word of the start command.
  auto insideQuotes = [](const std::string& text) {
    std::string out;
    for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out;
  };
  const std::string entry = insideQuotes("else python3 -u train.py" + quoted + "\nfi");
  struct Case {
    std::vector<std::string> args;
    std::string sent;  // part of the first command the host got
  } cases[] = {
      {{local.file("train.py")}, entry},
      {{"--", local.file("train.py")}, entry},
      {{"echo"}, shellQuote("echo " + joined(typed, " "))},
      {{"--", "-x"}, shellQuote("-x " + joined(typed, " "))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    TestRun run;
    FakeHost host({{"", 2}}, {"", 0});
    std::vector<std::string> args = c.args;
    args.insert(args.end(), typed.begin(), typed.end());
    run.run(args, host);
    ASSERT_FALSE(host.commands().empty()) << run.out.text() << run.errors.text();
    const std::string sent = host.commands()[0];
    EXPECT_NE(sent.find(c.sent), std::string::npos) << sent;
  }
  // The hook's one argument is the entry command, the arguments quoted in it.
  EXPECT_NE(runWrapper("/tmp/kv_1_a", "python3 -u train.py" + quoted)
                .find("scheduler.py " + shellQuote("python3 -u train.py" + quoted) + ";"),
            std::string::npos);
}

// Typing mistakes end with a line on the error output and the usage status,
// before the service is asked for anything.
TEST(Driver, MistakesAreCaughtBeforeATicket) {
  TempFolder local;
  writeFile(local.file("train.py"), "print('hi')\n");
  const std::string missing = local.file("trian.py");
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the whole error output
  } cases[] = {
      {{missing}, "korvane: " + missing + ": no such file or directory\n"},
      {{local.file("proj9") + "/"},
       "korvane: " + local.file("proj9") + "/: no such file or directory\n"},
      {{"-q", "kernel.cu", "-x"}, "korvane: kernel.cu: no such file or directory\n"},
      {{"-v"}, "korvane: unknown option -v\nTry 'korvane --help' for more.\n"},
      {{"--verbose", "train.py"},
       "korvane: unknown option --verbose\nTry 'korvane --help' for more.\n"},
      {{"-"}, "korvane: unknown option -\nTry 'korvane --help' for more.\n"},
      {{"--color=blue", "x"},
       "korvane: --color takes auto, always or never\nTry 'korvane --help' for more.\n"},
      {{"--sync=no", "x"}, "korvane: --sync takes on or off\nTry 'korvane --help' for more.\n"},
      {{"--"}, ""},
  };
  const std::string forwardUsage =
      "korvane: -L takes PORT or LOCAL:REMOTE, each from 1 to 65535\n"
      "Try 'korvane --help' for more.\n";
  const std::vector<std::string> badPorts[] = {
      {"-L"},        {"-L", "0"},   {"-L", "65536"},   {"-L", "6006:0"},
      {"-L", ":80"}, {"-L", "80:"}, {"-L", "1:2:3"},   {"-L", "-5"},
      {"-L", "x"},   {"-L", " 80"}, {"-L99999999999"}, {"-L", "8080:80x"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (std::vector<std::string> args : badPorts) {
    args.push_back(local.file("train.py"));
    all.push_back({args, forwardUsage});
  }
  all.push_back({{"-L", "6006", "-L", "6006:7007", local.file("train.py")},
                 "korvane: -L names the local port 6006 twice\nTry 'korvane --help' for more.\n"});
  for (const Case& c : all) {
    SCOPED_TRACE(joined(c.args, " "));
    TestRun run;
    FakeHost host;
    EXPECT_EQ(run.run(c.args, host), 1);
    EXPECT_EQ(run.errors.text(), c.error);
    EXPECT_EQ(run.service.tickets(), 0);
    EXPECT_TRUE(host.commands().empty());
  }
}

TEST(Driver, AnInterpreterBeforeALocalFileGetsAHint) {
  TempFolder local;
  writeFile(local.file("train.py"), "print('hi')\n");
  TestRun run;
  FakeHost host({{"", 0}});
  EXPECT_EQ(run.run({"python3", local.file("train.py")}, host), 0);
  EXPECT_EQ(run.errors.text(), "hint: to upload and run " + local.file("train.py") +
                                   ", type: korvane " + local.file("train.py") + "\n");
}

// What is wrong with the login or the service is said with what to do, and
// the status tells the two apart.
TEST(Driver, RefusalsSayWhatToDo) {
  struct Case {
    const char* name;
    std::string token;  // the token file's content; "-": none
    bool key;
    int status;
    std::string body;
    int exit;
    std::vector<std::string> shown;  // on the output and the error output
    int tickets;
  } cases[] = {
      {"no token",
       "-",
       true,
       200,
       "",
       77,
       {"korvane: not logged in: no token in ", ".kv_token\n", "Save the bearer token"},
       0},
      {"blank token",
       " \n",
       true,
       200,
       "",
       77,
       {"korvane: not logged in: the token file ", " is empty\n", "Save the bearer token"},
       0},
      {"no key",
       "token\n",
       false,
       200,
       "",
       77,
       {"korvane: no ssh key at ", ".kv_ident\n", "ssh private key"},
       0},
      {"token rejected",
       "token\n",
       true,
       401,
       R"({"error":"expired"})",
       77,
       {"The service rejected your token (HTTP 401: expired)", "Save the bearer token"},
       1},
      {"no credit",
       "token\n",
       true,
       402,
       "",
       69,
       {"No credit left on your account (HTTP 402); top it up"},
       1},
      {"busy",
       "token\n",
       true,
       429,
       "",
       69,
       {"The service is busy (HTTP 429); try again later"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRun run;
    if (c.token == "-") {
      EXPECT_TRUE(removeFile(run.home.file(".korvane/.kv_token")));
    } else {
      writeFile(run.home.file(".korvane/.kv_token"), c.token);
    }
    if (!c.key) {
      EXPECT_TRUE(removeFile(run.home.file(".korvane/.kv_ident")));
    }
    run.service.answer = HttpResponse{c.status, c.body, true};
    FakeHost host;
    EXPECT_EQ(run.run({"nvidia-smi"}, host), c.exit);
    const std::string shown = run.out.text() + run.errors.text();
    for (const std::string& text : c.shown) {
      EXPECT_NE(shown.find(text), std::string::npos) << "\"" << text << "\" missing in:\n" << shown;
    }
    EXPECT_EQ(run.service.tickets(), c.tickets);
    EXPECT_TRUE(host.commands().empty());
  }
}

// korvane's own lines as each destination gets them: the terminal's bytes
// (the host's output after a line of its own, in the terminal's colours), plain
// lines for a file or pipe, and nothing at all with --quiet but failures, on
// the error output.
TEST(Driver, OutputFitsWhereItGoes) {
  const std::string connected = "Connected (Balance: €1.50)";
  const std::string aside = frameText(Step::Executing, "Executing", 0, 0) + "\x1b[0m\n";
  const std::string plain = " [1/6] " + connected + " (0.0s)\n [4/6] Done (0.0s)\n" +
                            " Total time: 0.0s · Balance: €1.50\n";
  struct Case {
    const char* name;
    bool terminal;
    std::vector<std::string> options;
    std::string term, noColour;
    int code;  // the command's own status
    std::string out, errors;
  } cases[] = {
      {"terminal",
       true,
       {},
       "xterm",
       "",
       0,
       completionText(Step::Authenticating, connected, 0) + aside +
           completionText(Step::Executing, "Done", 0) +
           "\x1b[34m Total time: 0.0s · Balance: €1.50\x1b[0m\n",
       ""},
      {"pipe", false, {}, "xterm", "", 0, plain, ""},
      {"dumb terminal", true, {}, "dumb", "", 0, plain, ""},
      {"NO_COLOR",
       true,
       {},
       "xterm",
       "1",
       0,
       "\x1b[2K\r [1/6] " + connected + " (0.0s)\n\x1b[2K\r [4/6]  Executing... 0.0s ⠋\n" +
           "\x1b[2K\r [4/6] Done (0.0s)\n Total time: 0.0s · Balance: €1.50\n",
       ""},
      {"colour always into a pipe",
       false,
       {"--color=always"},
       "xterm",
       "",
       0,
       "\x1b[34m [1/6] \x1b[32m" + connected + "\x1b[0m (0.0s)\n",  // the start
       ""},
      {"colour never on a terminal",
       true,
       {"--color=never"},
       "xterm",
       "",
       0,
       "\x1b[2K\r [1/6] " + connected + " (0.0s)\n",  // the start
       ""},
      {"quiet", true, {"-q"}, "xterm", "", 0, "", ""},
      {"quiet failure",
       false,
       {"--quiet"},
       "xterm",
       "",
       3,
       "",
       " [4/6] Failed: exit status 3 (0.0s)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRun run(c.terminal, 40);
    run.term = c.term;
    run.noColour = c.noColour;
    FakeHost host({{"", c.code}});
    std::vector<std::string> args = c.options;
    args.push_back("nvidia-smi");
    EXPECT_EQ(run.run(args, host), c.code);
    EXPECT_TRUE(run.out.text().starts_with(c.out)) << run.out.text();
    if (c.options.empty() || c.options[0].starts_with("-q") || c.code != 0) {
      EXPECT_EQ(run.out.text(), c.out);
    }
    EXPECT_EQ(run.errors.text(), c.errors);
  }
}

// A run quiet for 10 s gets its status line on a terminal, erased before the
// reconnection's notice; a pipe, a dumb terminal and --quiet never see it,
// and with --quiet the notice is on the error output, the program's own
// output alone on the standard one.
TEST(Driver, TheSignOfLifeIsForTerminalsAndNoticesKeepOffQuietOutput) {
  TempFolder results;
  writeFile(results.file("out.txt"), "made on the host\n");
  const std::string archive = packed(results.path());
  const std::string notice = "The connection to the GPU host was lost; reconnecting...\n";
  // Drawn at 10 s and again at 11 s, then erased.
  const std::string sign =
      "\x1b[2K\r\x1b[2mrunning 10s, no output for 10s\x1b[0m"
      "\x1b[2K\r\x1b[2mrunning 11s, no output for 11s\x1b[0m\r\x1b[2K";
  const struct {
    const char* name;
    bool terminal;
    std::string term;
    std::vector<std::string> options;
    std::string out;     // from the program's output on
    std::string errors;  // all of it
  } cases[] = {
      {"terminal", true, "xterm", {}, "hello\n" + sign + notice, ""},
      {"pipe", false, "xterm", {}, "hello\n" + notice, ""},
      {"dumb terminal", true, "dumb", {}, "hello\n" + notice, ""},
      {"quiet", true, "xterm", {"-q"}, "hello\n", notice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRun run(c.terminal, 80);
    run.term = c.term;
    TempFolder local;
    auto quietFor11s = [&] {
      for (int i = 0; i < 500 && !contains(run.out.text(), "hello\n"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      for (int i = 0; i < 11; ++i) ASSERT_TRUE(run.clock.advance(std::chrono::seconds(1)));
    };
    FakeHost host({{kHello + frame(kFrameOutput, "hello\n"), kSshFailed, quietFor11s},
                   {kHello + frame(kFrameStatus, "0") + resultsFrames(archive), 0}});
    std::vector<std::string> args = c.options;
    args.push_back(local.path());
    EXPECT_EQ(run.run(args, host), 0);
    const std::string out = run.out.text();
    const std::size_t from = out.find("hello\n");
    ASSERT_NE(from, std::string::npos) << out;
    EXPECT_TRUE(out.substr(from).starts_with(c.out)) << out;
    EXPECT_EQ(contains(out, "running "), c.out == "hello\n" + sign + notice) << out;
    if (c.options.empty()) continue;
    EXPECT_EQ(out, "hello\n");
    EXPECT_EQ(run.errors.text(), c.errors);
  }
}

namespace {

// A port of 127.0.0.1 that nothing listens on now.
int freeLocalPort() {
  for (int port = 23456; port < 23556; ++port) {
    if (!localPortRefusal(port)) return port;
  }
  ADD_FAILURE() << "no free local port";
  return 0;
}

}  // namespace

// Every session that follows the run forwards the ports, the one made again
// after a lost connection too, and nothing else does; the direct command's
// one session does. Where to reach each is said once, before the output.
TEST(Driver, PortsAreForwardedByTheSessionsThatFollowTheRun) {
  TempFolder results;
  writeFile(results.file("out.txt"), "made on the host\n");
  const std::string archive = packed(results.path());
  const int port = freeLocalPort(), other = port + 100;
  ASSERT_FALSE(localPortRefusal(other));
  const std::vector<PortForward> forwards = {{port, port}, {other, 80}};
  const std::vector<std::string> options = {"-L", std::to_string(port), "-L",
                                            std::to_string(other) + ":80"};
  const std::string said =
      "The GPU host's port " + std::to_string(port) +
      " is at http://localhost:" + std::to_string(port) +
      "\nThe GPU host's port 80 is at http://localhost:" + std::to_string(other) + "\n";
  {
    TestRun run(false);
    TempFolder local;
    FakeHost host({{kHello + frame(kFrameOutput, "a\n"), kSshFailed},
                   {kHello + frame(kFrameStatus, "0") + resultsFrames(archive), 0}});
    std::vector<std::string> args = options;
    args.push_back(local.path());
    EXPECT_EQ(run.run(args, host), 0) << run.out.text();
    const std::vector<FakeHost::Call> calls = host.calls();
    int following = 0;
    for (const FakeHost::Call& call : calls) {
      const bool follows = call.wiring == RemoteWiring::StreamInOutWiring ||
                           call.wiring == RemoteWiring::FileOutWiring;
      following += follows;
      EXPECT_EQ(call.forwards, follows ? forwards : std::vector<PortForward>{}) << call.command;
    }
    EXPECT_EQ(following, 2);
    const std::string out = run.out.text();
    EXPECT_EQ(out.find("port 80 is at"), out.rfind("port 80 is at")) << out;
    expectInOrder(
        out, {"Uploaded", said + styled(openingBanner(), {nullptr, nullptr, false, false}), "a\n",
              "reconnecting"});
  }
  TestRun run(false);
  FakeHost host({{"", 0}});
  std::vector<std::string> args = options;
  args.push_back("nvidia-smi");
  EXPECT_EQ(run.run(args, host), 0);
  ASSERT_EQ(host.calls().size(), 1u);
  EXPECT_EQ(host.calls()[0].forwards, forwards);
  expectInOrder(run.out.text(), {"Connected", said, "Done"});
}

// korvane --attach rejoins the recorded run without a ticket: it follows from
// the offset the record kept (a finished run's rest and its results at once),
// merges and removes the record once the run's files are gone; a host that
// does not answer leaves it there, the record kept with what was shown.
TEST(Driver, AttachRejoinsTheRecordedRunWhereItsOutputStopped) {
  TempFolder results;
  writeFile(results.file("out.txt"), "made on the host\n");
  const std::string archive = packed(results.path());
  const std::string name = "kv_12345_ab12cd34";
  const std::string runDir = "/tmp/" + name;
  const struct {
    const char* name;
    std::vector<FakeSession> script;
    int status;
    std::vector<std::string> shown;
    bool merged;
    std::uint64_t recordedOut;  // 0: no record left
  } cases[] = {
      {"finished while nobody watched",
       {endsWithResults(kHello + frame(kFrameOutput, "world\n"), "0", archive)},
       0,
       {"Rejoining the run " + name + " on the GPU host 127.0.0.1:2222, its output from byte 6",
        "world\n", "Results Merged ✓", "Success"},
       true,
       0},
      {"still running, its connection lost once",
       {{kHello + frame(kFrameOutput, "more\n"), kSshFailed},
        endsWithResults(kHello + frame(kFrameOutput, "done\n"), "3", archive)},
       3,
       {"more\n", "reconnecting...", "done\n", "Run failed: exit status 3"},
       true,
       0},
      {"its files gone from the host",
       {{kHello + frame(kFrameLost, ""), 0}, {"", 5}, {"", 5}, {"", 5}},
       70,
       {"Run failed: the run ended on the GPU host without an exit status",
        "Nothing of the run is left on the GPU host 127.0.0.1:2222 in " + runDir +
            "; its record on this machine was removed"},
       false,
       0},
      {"the host does not answer",
       {{kHello + frame(kFrameOutput, "more\n"), kSshFailed}},
       75,
       {"more\n", "The GPU host 127.0.0.1:2222 does not answer; the run " + name +
                      " was left there; last output shown at byte 14 of its output file; rejoin it "
                      "with: korvane --attach " +
                      name},
       false,
       14},
      {"another korvane took it over",
       {{kHello + frame(kFrameOutput, "more\n") + frame(kFrameTaken, ""), 0}},
       75,
       {"more\n", "Another korvane took over following the run " + name +
                      " on the GPU host 127.0.0.1:2222; this one leaves it to that one (get it "
                      "back with: korvane --attach " +
                      name + ")"},
       false,
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder home, local;
    writeFile(local.file("main.py"), "print('hello')\n");
    RunRecord record;
    record.host = "127.0.0.1";
    record.port = 2222;
    record.runDir = runDir;
    record.localTarget = local.path();
    record.shown = 6;
    ASSERT_TRUE(writeRunRecord(home.path(), record));
    FakeHost host(c.script);
    TestWorld test(home.path());
    FakeService& service = test.service;
    RunWorld& world = test.world;
    auto hostFor = [&](const CliTicket& ticket) {
      EXPECT_EQ(ticket.Host + ":" + std::to_string(ticket.SSHPort), "127.0.0.1:2222");
      return std::make_unique<LentHost>(host);
    };
    int status = runCommand({"korvane", "--attach", name}, hostFor, world);
    EXPECT_EQ(status, c.status);
    const std::string shown = test.out.text();
    expectInOrder(shown, c.shown);
    ASSERT_FALSE(host.commands().empty());
    EXPECT_EQ(host.commands()[0],
              followCommand(runDir, 6, claimingFollower(world.follow.follower)));
    EXPECT_EQ(readFile(local.file("out.txt")), c.merged ? "made on the host\n" : "");
    EXPECT_TRUE(service.telemetry().empty());  // no token, no report; never a ticket
    Result<RunRecord> left = readRunRecord(home.path(), name);
    EXPECT_EQ(left ? left->shown : 0, c.recordedOut);
    if (c.recordedOut != 0) {
      // The next korvane started in that folder names the way back.
      StringOutput next;
      world.out = &next;
      runCommand({"korvane", local.path()}, hostFor, world);
      EXPECT_TRUE(contains(next.text(),
                           "a run started here is still on the GPU host: korvane "
                           "--attach " +
                               name + "\n"))
          << next.text();
    }
  }
}

// An attach that has nothing to rejoin says why, and touches no host.
TEST(Driver, AttachWithoutARecordSaysWhy) {
  TempFolder home;
  const struct {
    std::vector<std::string> argv;
    std::string said;
  } cases[] = {
      {{"korvane", "--attach"}, "this machine left no run on a GPU host"},
      {{"korvane", "--attach", "kv_1_00000000"}, "left no run named kv_1_00000000"},
      {{"korvane", "--attach", "../kv_1_00000000"}, "is no run's name"},
  };
  for (const auto& c : cases) {
    StringOutput out, errors;
    RunWorld world;
    world.out = &out;
    world.errors = &errors;
    world.home = home.path();
    bool reached = false;
    int status = runCommand(
        c.argv,
        [&](const CliTicket&) {
          reached = true;
          return std::make_unique<FakeHost>();
        },
        world);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(contains(errors.text(), c.said)) << errors.text();
    EXPECT_FALSE(reached);
  }
}

}  // namespace korvane
