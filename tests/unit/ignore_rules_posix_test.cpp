#include "upload/ignore_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "archive_test_support.h"

namespace korvane {

using namespace archive_test;

namespace {

const std::string kPack = KORVANE_BINARY_DIR "/korvane-pack";

// The paths (files and every folder above them) and whether each is a folder.
std::vector<std::pair<std::string, bool>> pathsOf(const std::vector<std::string>& files) {
  std::set<std::pair<std::string, bool>> all;
  for (const std::string& file : files) {
    all.insert({file, false});
    for (std::size_t slash = file.find('/'); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
      all.insert({file.substr(0, slash), true});
    }
  }
  return {all.begin(), all.end()};
}

// Whether a path is left out once the walk has got to it: a folder above it
// that is left out is never entered.
bool leftOutByWalk(const IgnoreRules& rules, const std::string& path, bool isFolder) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (isIgnored(rules, path.substr(0, slash), true)) return true;
  }
  return isIgnored(rules, path, isFolder);
}

// git's verdict on every path, from check-ignore on an ignore file of the
// same text: true where the path is ignored.
std::vector<bool> gitVerdicts(const std::string& repo,
                              const std::vector<std::pair<std::string, bool>>& paths) {
  std::string input;
  for (const auto& [path, isFolder] : paths) input += path + '\0';
  RunResult checked = captureAll(
      {"git", "-C", repo, "check-ignore", "--no-index", "-v", "-n", "-z", "--stdin"}, input);
  // Status 1 only says that nothing was ignored.
  EXPECT_TRUE(checked.status == 0 || checked.status == 1) << checked.status;
  std::vector<std::string> fields = splitText(checked.out, '\0');
  std::vector<bool> verdicts;
  // Four fields a path: source, line number, pattern, path.
  for (std::size_t i = 0; i + 3 < fields.size(); i += 4) {
    EXPECT_EQ(fields[i + 3], paths[verdicts.size()].first);
    verdicts.push_back(!fields[i].empty() && fields[i + 2].front() != '!');
  }
  EXPECT_EQ(verdicts.size(), paths.size());
  return verdicts;
}

// The file members listed, without the folders left with nothing to send,
// which git has no verdict on.
std::vector<std::string> listedMembers(const std::string& gz) {
  RunResult listing = captureAll({"tar", "--quoting-style=literal", "-tzf", "-"}, gz);
  EXPECT_EQ(listing.status, 0);
  std::vector<std::string> names = splitText(listing.out, '\n');
  std::erase_if(names, [](const std::string& name) { return name.ends_with("/"); });
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Each ignore file is written as .gitignore into a fresh git repository and as
// .korvaneignore into the same folder, with the files. For every file and
// folder (both ignore files too) the matcher must give git's verdict, and korvane-pack must send
// exactly the files that git does not ignore (less the fixed exclusions).
TEST(IgnoreRules, AgreeWithGitCheckIgnore) {
  struct Case {
    std::string ignore;
    std::vector<std::string> files;
  } cases[] = {
      // Comments, blank lines, escaped "#" and "!".
      {"# a comment\n\n   \n\\#hash\n\\!bang\n", {"#hash", "!bang", "# a comment", "plain"}},
      // Negation, at any depth; the last matching rule decides.
      {"*.log\n!keep.log\n!a.txt\na.txt\n",
       {"a.log", "keep.log", "sub/b.log", "sub/keep.log", "a.txt"}},
      // Anchored by a leading or inner "/"; without one, at any depth.
      {"/top.txt\nsub/mid.txt\nany.txt\n",
       {"top.txt", "sub/top.txt", "sub/mid.txt", "x/sub/mid.txt", "any.txt", "d/e/any.txt"}},
      // Folders only, at any depth or anchored.
      {"build/\ncache\n/out/\n",
       {"build/o.o", "src/build/x", "notes/build", "cache/a", "lib/cache", "out/1", "src/out/2"}},
      // "*", "?" and sets: ranges, negation with "!" and "^", named classes,
      // "]" first and escaped characters in a set.
      {"*.py[co]\nfile?.txt\n[!a-c]*.md\n[^x]y.cfg\n[[:digit:]]x\n[]]z\n[\\-]w\n",
       {"m.pyc", "m.pyo", "m.py", "file1.txt", "file10.txt", "file.txt", "a.md", "d.md", "ay.cfg",
        "xy.cfg", "1x", "ax", "]z", "-w", "aw"}},
      // "*" never crosses a "/".
      {"doc/*.txt\n*/x.c\n", {"doc/a.txt", "doc/x/b.txt", "other/doc/c.txt", "q/x.c", "q/r/x.c"}},
      // "**" as a whole component, and as a plain "*" elsewhere.
      {"**/logs\nfoo/**\na/**/z\n**/deep/*.bin\nx**y\n",
       {"logs/1", "w/logs/2", "foo/f", "foo/g/h", "a/z", "a/b/z", "a/b/c/z", "q/deep/x.bin",
        "deep/y.bin", "deep/s/n.bin", "xy", "xay", "xa/by", "foo2/f"}},
      // A folder left out cannot have a file taken back; its content left out
      // ("dir/*") can.
      {"data/\n!data/keep.csv\ncheckpoints/*\n!checkpoints/best.pt\n",
       {"data/a.csv", "data/keep.csv", "checkpoints/e1.pt", "checkpoints/best.pt"}},
      // The classic allow-list: everything out, folders and .py files back in.
      {"*\n!*/\n!*.py\n", {"a.py", "a.txt", "src/b.py", "src/c.txt", "src/d/e.py"}},
      // Trailing spaces cut unless escaped; a trailing tab stays.
      {"trail   \nesc\\ \ntab\t\n", {"trail", "trail ", "esc ", "esc", "tab\t", "tab"}},
      // Globs that cannot be matched (an unclosed set, a trailing backslash,
      // an unknown class) match nothing, not even their own text.
      {"[abc\nback\\\n[[:nope:]]\n", {"[abc", "a", "back\\", "back", "[[:nope:]]", "n"}},
      // A carriage return before the line feed is no part of the pattern.
      {"crlf.txt\r\n!keep\r\n", {"crlf.txt", "keep", "crlf.txt\r"}},
      // The ignore file itself goes up unless it names itself.
      {".korvane*\n", {"x"}},
      // A UTF-8 byte-order mark before the first pattern is no part of it.
      {"\xef\xbb\xbf"
       "bom.txt\nother\n",
       {"bom.txt", "other",
        "\xef\xbb\xbf"
        "bom.txt"}},
      // Set ranges compare unsigned bytes: one ending at 0xff takes the bytes
      // of a multi-byte character, one starting at 0x80 no ASCII.
      {"[a-\xff][a-\xff]x\n[\x80-\xff]y\n",
       {"\xc3\xa9x", "abx", "ABx", "\xc3y", "ay", "\xc3\xa9y"}},
      // A trailing "/**" and folders-only "**/x/".
      {"tmp/**\n**/cache/\n", {"tmp/a", "tmp/b/c", "tmp.txt", "p/cache/x", "q/cache"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ignore);
    TempFolder scratch;
    std::string repo = scratch.path() + "/repo";
    ASSERT_EQ(runProcess({"git", "init", "-q", repo}, Wiring{}).code, 0);
    writeFile(repo + "/.gitignore", c.ignore);
    writeFile(repo + "/.korvaneignore", c.ignore);
    for (const std::string& file : c.files) writeFile(repo + "/" + file, "x");
    std::vector<std::string> files = c.files;
    files.push_back(".korvaneignore");
    files.push_back(".gitignore");

    IgnoreRules rules = parseIgnoreRules(c.ignore);
    std::vector<std::pair<std::string, bool>> paths = pathsOf(files);
    std::vector<bool> git = gitVerdicts(repo, paths);
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < paths.size() && i < git.size(); ++i) {
      const auto& [path, isFolder] = paths[i];
      EXPECT_EQ(leftOutByWalk(rules, path, isFolder), git[i]) << path;
      if (!isFolder && !git[i]) sent.push_back(path);
    }
    std::sort(sent.begin(), sent.end());
    RunResult packed = capture({kPack, repo});
    ASSERT_EQ(packed.status, 0);
    EXPECT_EQ(listedMembers(packed.out), sent);
  }
}

TEST(IgnoreRules, IgnoreFileThatCannotBeUsed) {
  TempFolder scratch;
  ::chmod(scratch.path().c_str(), 0755);
  std::string root = scratch.path() + "/proj";
  writeFile(root + "/a.txt", "a");
  // None at all: no rules.
  Result<IgnoreRules> none = readIgnoreFile(root);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());

  // A single-file target is sent whatever the ignore file beside it says.
  writeFile(root + "/.korvaneignore", "a.txt\n");
  Result<IgnoreRules> forFile = uploadIgnoreRules(*fileStatus(root + "/a.txt", true), root);
  ASSERT_TRUE(forFile.ok());
  EXPECT_TRUE(forFile->empty());
  RunResult single = capture({kPack, root + "/a.txt"});
  EXPECT_EQ(listedMembers(single.out), std::vector<std::string>{"a.txt"});

  // Unreadable (checked as an unprivileged user, since root reads
  // everything): korvane-pack refuses rather than send what was to stay.
  ::chmod((root + "/.korvaneignore").c_str(), 0);
  std::vector<std::string> argv = {kPack, root};
  if (::getuid() == 0) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  }
  RunResult refused = capture(argv);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");

  // A folder by that name, and a file too large to be one.
  std::filesystem::remove(fsPath(root + "/.korvaneignore"));
  std::filesystem::create_directory(fsPath(root + "/.korvaneignore"));
  Result<IgnoreRules> folder = readIgnoreFile(root);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), root + "/.korvaneignore is not a file");
  std::filesystem::remove(fsPath(root + "/.korvaneignore"));
  writeFile(root + "/.korvaneignore", std::string((1 << 20) + 1, '#'));
  EXPECT_FALSE(readIgnoreFile(root).ok());
}

}  // namespace korvane
