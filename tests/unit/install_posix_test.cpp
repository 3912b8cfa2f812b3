// The installed layout, staged below a prefix of its own: the programs run,
// the manual page renders and the completion loads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_test_support.h"
#include "scoped_env.h"
#include "ui/usage.h"

namespace korvane {

using namespace archive_test;

namespace {

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    staged_ = new TempFolder;
    RunResult installed =
        captureAll({KORVANE_CMAKE_COMMAND, "--install", KORVANE_BINARY_DIR, "--prefix", prefix()});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  }
  static void TearDownTestSuite() {
    delete staged_;
    staged_ = nullptr;
  }
  static std::string prefix() { return staged_->path() + "/usr"; }

  static TempFolder* staged_;
};

TempFolder* Install::staged_ = nullptr;

}  // namespace

// Both programs answer --version and --help at once and alone: with no token
// and no reachable service, nothing is asked for.
TEST_F(Install, ProgramsTellTheirVersionAndHelp) {
  TempFolder home;
  ScopedEnv noHome("HOME", home.path());
  ScopedEnv noService("KORVANE_API_URL", "http://127.0.0.1:9");
  for (const char* program : {"korvane", "korvane-pack"}) {
    SCOPED_TRACE(program);
    std::string path = prefix() + "/bin/" + program;
    RunResult version = captureAll({path, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, versionText());
    EXPECT_EQ(version.out.find("korvane 0.9.0"), 0u);
    for (const char* option : {"--help", "-h"}) {
      RunResult help = captureAll({path, option});
      EXPECT_EQ(help.status, 0);
      EXPECT_EQ(help.err, "");
      EXPECT_EQ(help.out, std::string(program) == "korvane" ? helpText() : packHelpText());
    }
  }
  // A lone korvane is still a usage error.
  RunResult lone = captureAll({prefix() + "/bin/korvane"});
  EXPECT_EQ(lone.status, 1);
  EXPECT_EQ(lone.out, usageText());
}

TEST_F(Install, ManualPageRendersWithoutWarnings) {
  ScopedEnv width("MANWIDTH", "80");
  RunResult page = captureAll({"man", "--warnings", "-l", prefix() + "/share/man/man1/korvane.1"});
  EXPECT_EQ(page.status, 0);
  EXPECT_EQ(page.err, "");
  for (const char* text : {"korvane - run local code on a rented GPU machine", "IGNORE FILE",
                           ".korvaneignore", "EXIT STATUS", "--version", "korvane 0.9.0"}) {
    EXPECT_NE(page.out.find(text), std::string::npos) << text;
  }
}

// The completion loads into bash, offers the options for a first word that
// starts with "-" and local files and folders otherwise; after --attach, the
// names of the runs recorded in the home folder.
TEST_F(Install, BashCompletion) {
  TempFolder project;
  writeFile(project.path() + "/train.py", "");
  writeFile(project.path() + "/tools/x.sh", "");
  TempFolder home;
  writeFile(home.file(".korvane/runs/kv_12345_ab12cd34.json"), "");
  writeFile(home.file(".korvane/runs/kv_12345_ab12cd34.shown"), "");
  writeFile(home.file(".korvane/runs/kv_12345_ab12cd34.base"), "");
  std::string file = prefix() + "/share/bash-completion/completions/korvane";
  auto complete = [&](const std::string& words, int current) {
    std::string script =
        "export HOME=\"$3\" && cd \"$1\" && source \"$2\" && complete -p korvane korvane-pack "
        ">/dev/null"
        " && COMP_WORDS=(" +
        words + ") && COMP_CWORD=" + std::to_string(current) +
        " && _korvane && printf '%s\\n' \"${COMPREPLY[@]}\"";
    RunResult done =
        captureAll({"bash", "--norc", "-c", script, "bash", project.path(), file, home.path()});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
    return done.out;
  };
  EXPECT_EQ(complete("korvane --v", 1), "--version\n");
  EXPECT_EQ(complete("korvane -", 1),
            "--attach\n--runs\n--help\n-h\n--version\n-q\n--quiet\n--color=auto\n--color=always\n"
            "--color=never\n--sync=on\n--sync=off\n-L\n--\n");
  // After korvane's options, and after -L's port, the target comes; after
  // the target, the program's own arguments.
  EXPECT_EQ(complete("korvane -q -L 6006 tr", 4), "train.py\n");
  EXPECT_EQ(complete("korvane -L 6006 --q", 3), "--quiet\n");
  // Nothing offered (printf's one empty line): a port; after "--", no option.
  EXPECT_EQ(complete("korvane -L 6", 2), "\n");
  EXPECT_EQ(complete("korvane -- -", 2), "\n");
  EXPECT_EQ(complete("korvane --c", 1), "--color=auto\n--color=always\n--color=never\n");
  EXPECT_EQ(complete("korvane --attach kv", 2), "kv_12345_ab12cd34\n");
  EXPECT_EQ(complete("korvane-pack -", 1), "--help\n-h\n--version\n");
  EXPECT_EQ(complete("korvane tr", 1), "train.py\n");
  EXPECT_EQ(complete("korvane to", 1), "tools\n");
  EXPECT_EQ(complete("korvane-pack --h", 1), "--help\n");
}

// The zsh and fish completions go where those shells look for them, and each
// is well-formed for its shell where that shell is installed.
TEST_F(Install, ZshAndFishCompletions) {
  const struct {
    std::string file;
    std::vector<std::string> check;  // the shell's syntax check, the file last
  } completions[] = {
      {"/share/zsh/site-functions/_korvane", {"zsh", "-n"}},
      {"/share/fish/vendor_completions.d/korvane.fish", {"fish", "--no-execute"}},
  };
  for (const auto& c : completions) {
    SCOPED_TRACE(c.file);
    const std::string file = prefix() + c.file;
    EXPECT_TRUE(contains(readFile(file), "color")) << file;
    if (captureAll({"sh", "-c", "command -v " + c.check[0]}).status != 0) continue;
    std::vector<std::string> check = c.check;
    check.push_back(file);
    RunResult checked = captureAll(check);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }
}

}  // namespace korvane
