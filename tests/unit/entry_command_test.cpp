#include "run/entry_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "host/remote_commands.h"
#include "os/child.h"
#include "os/files.h"
#include "test_support.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Whether symbolic links and a POSIX shell are at hand: Windows test machines
// have no shell, and make links only with a privilege (Wine not at all).
#ifdef _WIN32
constexpr bool kLinksAndShell = false;
#else
constexpr bool kLinksAndShell = true;
#endif

// Adds an entry to folder: "name" makes a file, "name/" a folder,
// "name->target" a symbolic link.
void addEntry(const TempFolder& folder, const std::string& entry) {
  if (size_t arrow = entry.find("->"); arrow != std::string::npos) {
    fs::create_symlink(entry.substr(arrow + 2), fsPath(folder.file(entry.substr(0, arrow))));
  } else if (entry.back() == '/') {
    fs::create_directories(fsPath(folder.file(entry)));
  } else {
    writeFile(folder.file(entry), "x\n");
  }
}

// Where a notebook's script goes: beside the run folder, never in it.
const std::string kConverted = "/tmp/kv_1_a.nb";

struct FolderCase {
  std::vector<std::string> entries;
  std::vector<std::string> args;
  std::string expected;
};

// Each case in a folder of its own that holds just its entries.
void expectFolderCommands(const std::vector<FolderCase>& cases) {
  for (const FolderCase& c : cases) {
    TempFolder folder("korvane-entry-");
    std::string shown;
    for (const std::string& e : c.entries) {
      addEntry(folder, e);
      shown += e + " ";
    }
    EXPECT_EQ(entryCommand(folder.path(), true, c.args, kConverted), c.expected) << shown;
  }
}

}  // namespace

TEST(EntryCommand, Folder) {
  const std::string pip = requireTool("pip") + "pip install -q -r requirements.txt && ";
  expectFolderCommands({
      {{"main.py"}, {}, "python3 -u main.py"},
      {{"main.py", "run.sh"}, {"--epochs", "3"}, "python3 -u main.py --epochs 3"},
      {{"train.py", "main.ipynb"}, {}, "python3 -u train.py"},
      {{"main.ipynb", "train.ipynb"}, {"a b"}, notebookCommand("main.ipynb", kConverted, " 'a b'")},
      {{"train.ipynb", "run.sh"}, {}, notebookCommand("train.ipynb", kConverted, "")},
      {{"run.sh", "data.csv"}, {"-v"}, "bash run.sh -v"},
      {{"requirements.txt", "main.py"}, {}, pip + "python3 -u main.py"},
      {{"requirements.txt", "train.py"}, {"--lr", "0.1"}, pip + "python3 -u train.py --lr 0.1"},
      {{"requirements.txt", "main.ipynb"}, {}, pip + notebookCommand("main.ipynb", kConverted, "")},
      {{"requirements.txt", "train.ipynb"},
       {"x"},
       pip + notebookCommand("train.ipynb", kConverted, " x")},
      {{"requirements.txt", "run.sh"}, {}, "bash run.sh"},
      {{"requirements.txt", "data.csv"}, {"--lr", "0.1"}, "ls -R"},
      {{}, {"--lr", "0.1"}, "ls -R"},
      // Any kind of entry counts, a folder included.
      {{"main.py/", "train.py"}, {}, "python3 -u main.py"},
      {{"requirements.txt/", "main.py"}, {}, pip + "python3 -u main.py"},
  });
}

// Links are followed: a dangling one is passed over, a live one counts.
TEST(EntryCommand, FolderFollowsLinks) {
  if (!kLinksAndShell) GTEST_SKIP() << "this system makes no symbolic links";
  expectFolderCommands({
      {{"main.py->missing.py", "train.py"}, {}, "python3 -u train.py"},
      {{"requirements.txt->gone", "main.py"}, {}, "python3 -u main.py"},
      {{"code/", "code/app.py", "main.py->code/app.py"}, {}, "python3 -u main.py"},
      {{"code/", "run.sh->code"}, {}, "bash run.sh"},
  });
}

TEST(EntryCommand, SingleFile) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {"train.py", {}, "python3 -u train.py"},
      {".py", {}, "python3 -u .py"},
      {"exp.ipynb", {"--lr", "0.1"}, notebookCommand("exp.ipynb", kConverted, " --lr 0.1")},
      {"notes.py.ipynb", {}, notebookCommand("notes.py.ipynb", kConverted, "")},
      {"kernel.cu", {}, requireTool("nvcc") + "nvcc kernel.cu -o temp_gpu && ./temp_gpu"},
      {"solve.cpp", {"3", "4"}, requireTool("g++") + "g++ solve.cpp -o temp_cpp && ./temp_cpp 3 4"},
      {"job.sh", {}, "bash job.sh"},
      {"Model.PY", {}, "./Model.PY"},
      {"run.SH", {}, "./run.SH"},
      {"bench", {"x", "y"}, "./bench x y"},
      {"main.py.bak", {}, "./main.py.bak"},
      // Names holding no character outside the safe set stay as they are.
      {"v1.2_a-b+c@d%e=f:g,h.py", {}, "python3 -u v1.2_a-b+c@d%e=f:g,h.py"},
      // Others are quoted as whole words, and so is each argument.
      {"my model.py", {"--name", "$USER"}, "python3 -u 'my model.py' --name '$USER'"},
      {"a;rm -rf ~.py", {}, "python3 -u 'a;rm -rf ~.py'"},
      {"$HOME.sh", {}, "bash '$HOME.sh'"},
      {"it's.py", {}, "python3 -u 'it'\\''s.py'"},
      {"my nb.ipynb", {"$x"}, notebookCommand("my nb.ipynb", kConverted, " '$x'")},
      {"k`id`.cu", {}, requireTool("nvcc") + "nvcc 'k`id`.cu' -o temp_gpu && ./temp_gpu"},
      {"my tool", {}, "'./my tool'"},
      {"train.py",
       {"--prompt", "a photo of a cat", "*", "a;echo INJECTED", "it's", "(", ""},
       "python3 -u train.py --prompt 'a photo of a cat' '*' 'a;echo INJECTED' 'it'\\''s' '(' ''"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entryCommand("/w/proj/" + c.name, false, c.args, kConverted), c.expected) << c.name;
  }
}

TEST(EntryCommand, SingleFileNeverGetsThePipPrefix) {
  TempFolder folder("korvane-entry-");
  addEntry(folder, "requirements.txt");
  addEntry(folder, "main.py");
  EXPECT_EQ(entryCommand(joinPath(folder.path(), "main.py"), false, {}, kConverted),
            "python3 -u main.py");
}

TEST(EntryCommand, QuotedWordsReachTheShellUnchanged) {
  if (!kLinksAndShell) GTEST_SKIP() << "this system has no POSIX shell";
  const std::vector<std::string> words = {
      "plain.py", "my model.py", "a;b",  "$HOME", "it's", "''", "a\\b", "*",   "\u00fcber.py",
      "",         "\"q\"",       "x\ny", "~",     "-n",   "!",  "a|b",  "(x)", "&"};
  std::string script = "printf '[%s]'";
  std::string expected;
  for (const std::string& w : words) {
    script += " " + shellQuote(w);
    expected += "[" + w + "]";
  }
  RunResult printed = capture({"sh", "-c", script});
  ASSERT_EQ(printed.status, 0) << script << "\n" << printed.err;
  EXPECT_EQ(printed.out, expected) << script;
}

}  // namespace korvane
