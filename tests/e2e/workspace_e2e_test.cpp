// The workspace upload and the remote run, for real against the sandbox's GPU
// host: what runs for each kind of entry and with which arguments, the host's
// hook, live output, a large upload, hosts that cannot take the upload, and
// runs that share a host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <thread>

#include "e2e_support.h"
#include "run/missing_tool.h"

namespace korvane {

using namespace std::chrono_literals;

namespace {

// Programs that print their argument vector as [argv0][arg1]...
const std::string kPrintArgsPy = "import sys\nprint(''.join(f'[{a}]' for a in sys.argv))\n";
const std::string kPrintArgsSh = "printf '[%s]' \"$0\" \"$@\"; echo\n";
const std::string kPrintArgsC =
    "#include <cstdio>\n"
    "int main(int argc, char** argv) {\n"
    "  for (int i = 0; i < argc; ++i) std::printf(\"[%s]\", argv[i]);\n"
    "  std::printf(\"\\n\");\n"
    "}\n";
// The same for a notebook, whose script runs from outside the run folder: the
// script's own name, not its folder.
const std::string kPrintArgsNotebook =
    "import os, sys\n"
    "print(''.join(f'[{a}]' for a in [os.path.basename(sys.argv[0])] + sys.argv[1:]))\n";
// Only nvcc compiles this; no kernel is launched, so no GPU is needed.
const std::string kPrintArgsCu = "__global__ void unused() {}\n" + kPrintArgsC;

std::string notebook(const std::string& code, const std::string& language = "python") {
  nlohmann::json cell = {{"cell_type", "code"},
                         {"execution_count", nullptr},
                         {"metadata", nlohmann::json::object()},
                         {"outputs", nlohmann::json::array()},
                         {"source", code}};
  return nlohmann::json{
      {"cells", {cell}},
      {"metadata",
       {{"kernelspec", {{"name", "python3"}, {"display_name", "Python 3"}, {"language", "python"}}},
        {"language_info",
         {{"name", language}, {"file_extension", language == "python" ? ".py" : ".txt"}}}}},
      {"nbformat", 4},
      {"nbformat_minor", 4}}
      .dump();
}

// pip can only fail on this: no index, and a name nobody publishes.
const std::string kUnmetRequirements = "--no-index\nkorvane-no-such-package\n";

struct EntryCase {
  std::string name;
  std::vector<ProjectFile> files;  // relative to the folder korvane starts in
  std::string target;
  std::string output;  // the remote output between the banners, for --lr 0.1
  int status = 0;
  std::string error{};  // part of the error output, if any is expected
  std::string needs{};  // a host program without which the case is skipped
};

std::vector<EntryCase> entryCases() {
  return {
      {"FolderMainPyAfterPip",
       {{"proj/main.py", kPrintArgsPy}, {"proj/requirements.txt", ""}},
       "proj",
       "[main.py][--lr][0.1]\n"},
      {"FolderMainPyNotRunWhenPipFails",
       {{"proj/main.py", kPrintArgsPy}, {"proj/requirements.txt", kUnmetRequirements}},
       "proj",
       "",
       1,
       "korvane-no-such-package"},
      {"FolderTrainPy", {{"proj/train.py", kPrintArgsPy}}, "proj", "[train.py][--lr][0.1]\n"},
      {"FolderMainIpynb",
       {{"proj/main.ipynb", notebook(kPrintArgsNotebook)}},
       "proj",
       "[main.py][--lr][0.1]\n"},
      {"FolderTrainIpynb",
       {{"proj/train.ipynb", notebook(kPrintArgsNotebook)}},
       "proj",
       "[train.py][--lr][0.1]\n"},
      {"FolderRunShWithoutPip",
       {{"proj/run.sh", kPrintArgsSh}, {"proj/requirements.txt", kUnmetRequirements}},
       "proj",
       "[run.sh][--lr][0.1]\n"},
      // On the terminal that the program gets, ls lists in columns.
      {"FolderWithoutEntryIsListed",
       {{"proj/notes.md", "n"}, {"proj/data/a.csv", "1,2\n"}},
       "proj",
       ".:\ndata  notes.md\n\n./data:\na.csv\n"},
      {"FilePy", {{"job.py", kPrintArgsPy}}, "job.py", "[job.py][--lr][0.1]\n"},
      {"FileIpynb",
       {{"exp.ipynb", notebook(kPrintArgsNotebook)}},
       "exp.ipynb",
       "[exp.py][--lr][0.1]\n"},
      {"FileCu",
       {{"kernel.cu", kPrintArgsCu}},
       "kernel.cu",
       "[./temp_gpu][--lr][0.1]\n",
       0,
       "",
       "nvcc"},
      {"FileCpp", {{"prog.cpp", kPrintArgsC}}, "prog.cpp", "[./temp_cpp][--lr][0.1]\n"},
      {"FileSh", {{"job.sh", kPrintArgsSh}}, "job.sh", "[job.sh][--lr][0.1]\n"},
      {"FileExecutable",
       {{"tool", "#!/bin/sh\n" + kPrintArgsSh, 0755}},
       "tool",
       "[./tool][--lr][0.1]\n"},
      {"FileNameNeedingQuotes",
       {{"my \"$run's\".py", kPrintArgsPy}},
       "my \"$run's\".py",
       "[my \"$run's\".py][--lr][0.1]\n"},
  };
}

void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << c.name;
}

class EntryKinds : public testing::TestWithParam<EntryCase> {};

TEST_P(EntryKinds, RunsTheEntryWithItsArguments) {
  const EntryCase& c = GetParam();
  if (!c.needs.empty() && runOnHost("command -v " + c.needs + "; true").empty()) {
    GTEST_SKIP() << c.needs << " is not on the sandbox host's PATH, so this case cannot run";
  }
  UserHome user;
  TempFolder base;
  writeProject(base.path(), c.files);
  RunResult r = runKorvane({c.target, "--lr", "0.1"}, userEnv(user), base.path());
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_EQ(gpuOutput(r.out), c.output) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, c.error)) << r.err;
  EXPECT_TRUE(contains(r.out, stepLine(3, "Uploaded"))) << r.out;
  EXPECT_FALSE(contains(r.out, "[4/6]")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Workspace, EntryKinds, testing::ValuesIn(entryCases()),
                         [](const testing::TestParamInfo<EntryCase>& info) {
                           return info.param.name;
                         });

TEST(WorkspaceRun, HookGetsTheEntryCommandAsItsOneArgument) {
  const std::string hook = joinPath(sandbox().hostHome, ".korvane/scheduler.py");
  struct RemoveHook {
    std::string path;
    ~RemoveHook() { std::filesystem::remove(path); }
  } removeHook{hook};
  writeFile(hook,
            "import os, sys\n"
            "print('args', len(sys.argv) - 1)\n"
            "print('command [' + sys.argv[1] + ']')\n"
            "print('cwd', os.getcwd())\n");
  struct HookCase {
    std::string file;  // the target, relative to the project's folder
    std::string target;
    std::string command;
  } cases[] = {
      {"proj/train.py", "proj", "python3 -u train.py"},
      // Quotes and a dollar sign in a name reach the hook as they stand.
      {"my \"$run's\".py", "my \"$run's\".py", "python3 -u 'my \"$run'\\''s\".py'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    UserHome user;
    TempFolder base;
    writeProject(base.path(), {{c.file, "print('the program ran')\n"}});
    RunResult r = runKorvane({c.target}, userEnv(user), base.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string out = gpuOutput(r.out).value_or("");
    // The hook alone decides what runs: the program itself did not.
    EXPECT_TRUE(std::regex_match(out, std::regex("args 1\ncommand \\[[^\n]*\\]\n"
                                                 "cwd /tmp/kv_[0-9]{1,5}_[0-9a-f]{8}\n")))
        << out;
    EXPECT_EQ(printedValue(out, "command"), "[" + c.command + "]");
  }
}

// Words that the host's shell would split, expand or run reach the script
// exactly as they were typed.
TEST(WorkspaceRun, ArgumentsReachTheScriptAsTyped) {
  UserHome user;
  TempFolder base;
  writeProject(base.path(), {{"job.py", kPrintArgsPy}});
  const std::vector<std::string> typed = {"--prompt", "a photo of a cat", "it's", "(", "$HOME",
                                          "*",        "a;echo INJECTED",  ""};
  std::vector<std::string> args{"job.py"};
  std::string expected = "[job.py]";
  for (const std::string& word : typed) {
    args.push_back(word);
    expected += "[" + word + "]";
  }
  RunResult r = runKorvane(args, userEnv(user), base.path(), 60s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(gpuOutput(r.out), expected + "\n") << r.err;
}

// Into a pipe a whole run's lines are plain: no escapes, no carriage returns.
TEST(WorkspaceRun, APipeGetsPlainLines) {
  UserHome user;
  TempFolder base;
  writeProject(base.path(), {{"job.py", "print('hello')\n"}});
  KorvaneEnv env = userEnv(user);
  env.drop.push_back("CLICOLOR_FORCE");
  RunResult r = runKorvane({"job.py"}, env, base.path(), 60s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "\x1b")) << r.out;
  EXPECT_FALSE(contains(r.out, "\r")) << r.out;
  EXPECT_TRUE(contains(r.out, " GPU OUTPUT ━━━━━━━━━━━━━━━━━━━━\nhello\n━━━━")) << r.out;
  EXPECT_TRUE(contains(r.out, " [6/6] Success (")) << r.out;
}

// A notebook runs as it is now: the script converted from it never comes
// back, so the next run, after an edit, runs the edited notebook.
TEST(WorkspaceRun, ANotebookRunsAsItIsNow) {
  UserHome user;
  TempFolder base;
  for (const char* version : {"first", "edited"}) {
    SCOPED_TRACE(version);
    writeProject(base.path(), {{"proj/main.ipynb", notebook(std::string("print('") + version +
                                                            "')\nopen('made.txt', 'w')\n")}});
    RunResult r = runKorvane({"proj"}, userEnv(user), base.path(), 60s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(gpuOutput(r.out), std::string(version) + "\n") << r.err;
    EXPECT_TRUE(fileStatus(base.file("proj/made.txt"), false)) << "the results did not come back";
    EXPECT_EQ(namesIn(base.file("proj")), (std::vector<std::string>{"made.txt", "main.ipynb"}));
  }
}

// Where the host has IPython the notebook's magics and shell escapes work,
// and the exit status is still the notebook's own.
TEST(WorkspaceRun, ANotebookRunsUnderIPythonWhereTheHostHasIt) {
  RunResult python = capture({"sh", "-c",
                              "command -v ipython > /dev/null && ipython -c "
                              "'import sys; print(sys.executable)' 2> /dev/null"});
  const std::string interpreter = python.out.substr(0, python.out.find('\n'));
  if (python.status != 0 || interpreter.empty()) GTEST_SKIP() << "no IPython on this machine";
  const std::string ipython = joinPath(sandbox().hostBin, "ipython");
  struct RemoveIpython {
    std::string path;
    ~RemoveIpython() { std::filesystem::remove(path); }
  } removeIpython{ipython};
  writeFile(ipython, "#!/bin/sh\nexec " + interpreter + " -m IPython \"$@\"\n", 0755);
  UserHome user;
  TempFolder base;
  writeProject(
      base.path(),
      {{"nb.ipynb", notebook("%env KV_NOTE=set\n!echo from the shell\nimport os, sys\n"
                             "print(os.environ['KV_NOTE'], sys.argv[1:])\nsys.exit(3)\n")}});
  RunResult r = runKorvane({"nb.ipynb", "a b"}, userEnv(user), base.path(), 60s);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  const std::string out = gpuOutput(r.out).value_or("");
  EXPECT_TRUE(contains(out, "from the shell\n")) << out << r.err;
  EXPECT_TRUE(contains(out, "set ['a b']\n")) << out << r.err;
}

TEST(WorkspaceRun, ANotebookInAnotherLanguageSaysSo) {
  UserHome user;
  TempFolder base;
  writeProject(base.path(), {{"nb.ipynb", notebook("println(1)\n", "julia")}});
  RunResult r = runKorvane({"nb.ipynb"}, userEnv(user), base.path(), 60s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err,
            "korvane: nb.ipynb is no Python notebook: it converted to nb.txt, which "
            "korvane cannot run\n");
}

// A command the host lacks, called by the program's own script after some
// output: korvane names it once, after the output and step 6's line; with -q
// on the error output, the standard output holding the program's alone.
TEST(WorkspaceRun, ACommandTheHostLacksIsNamedAfterTheOutput) {
  UserHome user;
  TempFolder base;
  writeProject(base.path(), {{"proj/run.sh", "echo before\nkorvane-no-such-tool --version\n"}});
  const std::string said = "run.sh: line 2: korvane-no-such-tool: command not found\n";
  const std::string line = missingToolLine("korvane-no-such-tool");
  RunResult r = runKorvane({"proj"}, userEnv(user), base.path(), 60s);
  EXPECT_EQ(r.status, 127) << r.out << r.err;
  EXPECT_EQ(r.err, said);
  EXPECT_EQ(gpuOutput(r.out), "before\n") << r.out;
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(line), r.out.rfind(line)) << r.out;
  EXPECT_GT(r.out.find(line), r.out.find(stepLine(6, "Run failed: exit status 127", false)))
      << r.out;

  RunResult quiet = runKorvane({"-q", "proj"}, userEnv(user), base.path(), 60s);
  EXPECT_EQ(quiet.status, 127) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.out, "before\n");
  EXPECT_TRUE(contains(quiet.err, said)) << quiet.err;
  EXPECT_GT(quiet.err.find(line), quiet.err.find(said)) << quiet.err;
}

// On a terminal, a program quiet for 10 s gets the dim status line under its
// output, erased before the output goes on (the destinations that never get
// it are the driver's unit test's).
TEST(WorkspaceRun, AQuietRunShowsASignOfLifeOnATerminal) {
  UserHome user;
  TempFolder base;
  writeProject(base.path(), {{"proj/run.sh", "echo before\nsleep 11.5\necho after\n"}});
  RunResult r = runOnTerminal(40, {"proj"}, userEnv(user), base.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::size_t sign = r.out.find("before\n\x1b[2K\r\x1b[2mrunning 1");
  ASSERT_NE(sign, std::string::npos) << r.out;
  EXPECT_TRUE(contains(r.out.substr(sign), "s, no output for 10s\x1b[0m")) << r.out;
  EXPECT_TRUE(contains(r.out.substr(sign), "\x1b[0m\r\x1b[2Kafter\n")) << r.out;
}

TEST(WorkspaceRun, OutputIsShownWhileTheProgramRuns) {
  UserHome user;
  TempFolder base;
  writeProject(base.path(),
               {{"proj/main.py", "import time\nprint('first')\ntime.sleep(2)\nprint('second')\n"}});
  CapturedRun run = startKorvane({"proj"}, userEnv(user), base.path());
  ASSERT_TRUE(run.waitForOutput(openingBanner() + "first\n", 60s)) << run.soFar().out;
  EXPECT_FALSE(contains(run.soFar().out, "second")) << run.soFar().out;
  RunResult r = run.finish();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(gpuOutput(r.out), "first\nsecond\n");
}

TEST(WorkspaceRun, LargeUploadArrivesComplete) {
  UserHome user;
  TempFolder base;
  // 300 MiB that gzip cannot shrink, so all of it goes through the pipe and ssh.
  // The program checks it on the host and removes it, so that the fetch stays small.
  writeProject(base.path(), {{"proj/run.sh", "sha256sum data/*.bin && rm -rf data\n"}});
  std::vector<std::string> checksum{"sha256sum"};
  for (int file = 0; file < 3; ++file) {
    const std::string name = "data/" + std::to_string(file) + ".bin";
    writeFile(base.file("proj/" + name), noiseBytes(100 << 20, 0x9e3779b97f4a7c15u + file));
    checksum.push_back(name);
  }
  RunResult local = capture(checksum, nullptr, base.file("proj"));
  ASSERT_EQ(local.status, 0) << local.err;

  RunResult r = runKorvane({"proj"}, userEnv(user), base.path(), 300s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, stepLine(3, "Uploaded"))) << r.out;
  EXPECT_EQ(gpuOutput(r.out), local.out);
}

struct UnreachableCase {
  std::string name;
  nlohmann::json scenario;  // how the ticket names the host
  bool rekeyed = false;     // the user met the host before under host key B
  std::string cause;        // how the console names the cause
};

void PrintTo(const UnreachableCase& c, std::ostream* os) {
  *os << c.name;
}

class UploadRefused : public testing::TestWithParam<UnreachableCase> {};

TEST_P(UploadRefused, StopsWithoutRunningAnything) {
  const UnreachableCase& c = GetParam();
  const SandboxInfo& s = sandbox();
  UserHome user;
  if (c.rekeyed) {
    writeFile(user.knownHostsFile(),
              "[127.0.0.1]:" + std::to_string(s.sshPort) + " " + s.hostKeyBPub + "\n");
  }
  setScenario("upload-refused", c.scenario);
  KorvaneEnv env = userEnv(user);
  env.apiUrl = s.httpUrl + "/s/upload-refused";
  TempFolder base;
  const std::string marker = "/tmp/ran-" + baseName(base.path());
  writeProject(base.path(), {{"proj/main.py", "open('" + marker + "', 'w')\n"}});
  RunResult r = runKorvane({"proj"}, env, base.path());
  EXPECT_EQ(r.status, 255);
  const std::string failure = failureMessage(r.out, 3);
  EXPECT_TRUE(failure.starts_with("Upload failed: ")) << r.out;
  EXPECT_TRUE(contains(failure, c.cause)) << r.out;
  EXPECT_FALSE(contains(r.out, openingBanner())) << r.out;
  EXPECT_FALSE(contains(r.out, "[5/6]")) << r.out;
  EXPECT_EQ(runOnHost("ls " + marker + " 2>/dev/null; rm -f " + marker), "");
}

INSTANTIATE_TEST_SUITE_P(
    Workspace, UploadRefused,
    testing::Values(UnreachableCase{"HostDown", {{"ssh_port", 1}}, false, "Connection refused"},
                    UnreachableCase{"HostKeyChanged", nlohmann::json::object(), true,
                                    "the GPU host's key has changed"}),
    [](const testing::TestParamInfo<UnreachableCase>& info) { return info.param.name; });

TEST(WorkspaceRun, RunsStartedInTheSameSecondKeepTheirFilesApart) {
  UserHome user;
  TempFolder base;
  // Each writes a file of its own, then looks at its folder while the other runs.
  auto program = [](const std::string& name) {
    return "import os, time\n"
           "open('mine_" +
           name +
           "', 'w')\n"
           "print('dir', os.getcwd())\n"
           "time.sleep(1.5)\n"
           "print('files', ' '.join(sorted(os.listdir('.'))))\n";
  };
  writeProject(base.path(), {{"a/main.py", program("a")}, {"b/main.py", program("b")}});
  // Start just after a whole second, so that both read the clock within it.
  auto now = std::chrono::system_clock::now();
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 20ms);
  CapturedRun a = startKorvane({"a"}, userEnv(user), base.path());
  CapturedRun b = startKorvane({"b"}, userEnv(user), base.path());
  RunResult ra = a.finish();
  RunResult rb = b.finish();
  ASSERT_EQ(ra.status, 0) << ra.out << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.out << rb.err;
  const std::string dirA = printedValue(ra.out, "dir"), dirB = printedValue(rb.out, "dir");
  EXPECT_NE(dirA, dirB);
  // The clock part of the names is the same: only the random part keeps them apart.
  EXPECT_EQ(dirA.substr(0, dirA.rfind('_')), dirB.substr(0, dirB.rfind('_')))
      << dirA << " " << dirB;
  EXPECT_EQ(printedValue(ra.out, "files"), "main.py mine_a");
  EXPECT_EQ(printedValue(rb.out, "files"), "main.py mine_b");
  EXPECT_EQ(namesIn(base.file("a")), (std::vector<std::string>{"main.py", "mine_a"}));
  EXPECT_EQ(namesIn(base.file("b")), (std::vector<std::string>{"main.py", "mine_b"}));
  EXPECT_EQ(leftOnHost(dirA) + leftOnHost(dirB), "");
}

}  // namespace

}  // namespace korvane
