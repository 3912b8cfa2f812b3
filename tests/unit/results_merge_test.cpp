/*
 * Tests how a run's results merge back into the local folder. A Workspace uploads a local folder
 * with produceArchive, which fills an UploadManifest, and unpacks the archive into a host folder
 * with GNU tar. Each case then changes the host's copy (the run) and the local copy (the user).
 * The host's tar stream goes through a TarReader into mergeResults, and the test checks the local
 * tree, the MergeReport and the entries it names. Table cases cover ordinary merges; raw tar
 * archives try to write outside the folder or into .git, .venv and node_modules; single tests
 * cover failed reads, an edit during the fetch, removed files, merges chained through mergedBase,
 * a full disk and the report's text.
 */
#include "results/results_merge.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive_test_support.h"
#include "fault_checks.h"
#include "results/results_fetch.h"
#include "upload/workspace_archive.h"

namespace korvane {

using namespace archive_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What an entry is, as the tables name it: its content, "<folder>",
// "<link:target>" or "<absent>".
std::string what(const std::string& path) {
  // Links are reported as links, not as their targets, which the Symlink branch relies on; any
  // failed status counts as absent, whatever the reason.
  Result<FileInfo> info = fileStatus(path, false);
  if (!info) return "<absent>";
  if (info->kind == EntryKind::Folder) return "<folder>";
  // A target that cannot be read shows as "?", so the table comparison fails instead of the helper
  // throwing.
  if (info->kind == EntryKind::Symlink) return "<link:" + readLinkTarget(path).value_or("?") + ">";
  // Anything else is a regular file and is compared by its whole content.
  return readFile(path);
}

// Which entry it is and when it was last written: equal stamps mean the merge
// did not touch it.
std::string stamp(const std::string& path) {
  // An entry that could not be read gets the same text as in what(), so a stamp taken before and
  // after still compares.
  Result<FileInfo> info = fileStatus(path, false);
  if (!info) return "<absent>";
  // The file id changes when a merge replaces an entry by a new file, even if the content and
  // whole-second time match, so equal stamps mean the entry was left alone.
  return std::to_string(info->fileId) + " " + std::to_string(info->mtimeSec) + "." +
         std::to_string(info->mtimeNsec);
}

void setOld(const std::string& path) {
  // Moves the local copy an hour into the past, so any write the run makes on the host carries a
  // clearly later time than the manifest recorded, even within the same second.
  fs::last_write_time(fsPath(path), fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// A local folder, uploaded with the producer (the manifest recorded), and the
// GPU host's copy of it unpacked by GNU tar as the host does; the run then
// changes the host's copy, and its archive comes back as the host's tar makes
// it. LocalTarget is proj inside a scratch root that also holds outside.
struct Workspace {
  // Scratch root holding proj, host and outside, and nothing else in the tests that check its
  // listing.
  TempFolder scratch;
  std::string local = joinPath(scratch.path(), "proj");
  std::string host = joinPath(scratch.path(), "host");
  // Holds victim.txt, the file the hostile archives aim at; snapshots of this folder must match
  // before and after each merge.
  std::string outside = joinPath(scratch.path(), "outside");
  // Filled by upload() and used as the merge's base unless a test passes another one.
  UploadManifest manifest;
  // upload() sets besideFile and fetchedWithList() sets presentList; every merge from this
  // workspace uses these options.
  MergeOptions options;
  // The upload's target below local: the folder itself when empty, else that
  // single file (whose results then go beside it).
  std::string file;
  std::string ignore;  // the folder's ignore rules

  // An entry written as "<link:target>" becomes a symlink to target: for "<link:a.txt>", 12
  // characters, substr(6, 5) gives "a.txt". Only regular files get the old time.
  explicit Workspace(const std::map<std::string, std::string>& files) {
    fs::create_directories(fsPath(local));
    fs::create_directories(fsPath(host));
    writeFile(joinPath(outside, "victim.txt"), "victim\n");
    for (const auto& [name, content] : files) {
      std::string path = joinPath(local, name);
      if (content.starts_with("<link:")) {
        fs::create_symlink(content.substr(6, content.size() - 7), fsPath(path));
      } else {
        writeFile(path, content);
        setOld(path);
      }
    }
  }

  void upload() {
    // The archive goes into scratch and is removed again, so after the upload scratch holds only
    // the three folders.
    Result<CreatedFile> out = createUniqueFile(scratch.path(), "up-", ".tgz");
    ASSERT_TRUE(out) << out.error();
    const std::string path = out->path;
    // An empty file means the whole folder is the target; otherwise only that single file below
    // local is archived.
    const std::string target = file.empty() ? local : joinPath(local, file);
    ArchiveOptions archive;
    archive.ignore = parseIgnoreRules(ignore);
    archive.manifest = &manifest;
    archive.workers = 2;
    // A single-file target tells the merge that the results go beside that file, which is what the
    // dot-name checks in the table depend on.
    options.besideFile = !file.empty();
    // The target's status follows links, so the producer sees what the path points to.
    produceArchive(std::move(out->file), *fileStatus(target, true), target, archive);
    // Unpacked with GNU tar, as the host does, so the host's copies carry the times and modes the
    // host would have.
    ASSERT_EQ(capture({"tar", "-xzf", path, "-C", host}).status, 0);
    EXPECT_TRUE(removeFile(path));
  }

  // The host's folder as its tar sends it back: in the POSIX format, each
  // time with its fraction of a second.
  std::string fetched() {
    // The POSIX format keeps fractions of a second in each time, and deleting atime and ctime
    // leaves only mtime. Names come back as "./name" because the archive starts at ".".
    RunResult got = capture({"tar", "-czf", "-", "--format=posix",
                             "--pax-option=delete=atime,delete=ctime", "-C", host, "."});
    EXPECT_EQ(got.status, 0);
    return got.out;
  }

  // As the host's fetch sends it: the folder, then the list of what is in
  // it, which the merge is then told of.
  std::string fetchedWithList() {
    // Lists every entry that is not a folder, NUL-separated, into scratch/run.present next to
    // host, not inside it, so the list is not also archived as a result.
    EXPECT_EQ(capture({"sh", "-c", "cd host && find . ! -type d -print0 > ../run.present"}, nullptr,
                      scratch.path())
                  .status,
              0);
    // The list travels as one more member after the folder, taken from scratch.
    RunResult got =
        capture({"tar", "-czf", "-", "--format=posix", "--pax-option=delete=atime,delete=ctime",
                 "-C", host, ".", "-C", scratch.path(), "run.present"});
    EXPECT_EQ(got.status, 0) << got.err;
    // Names the member the merge must read as the list; FilesTheRunRemovedStayAndAreNamed checks
    // that it is never placed locally.
    options.presentList = "run.present";
    return got.out;
  }

  Status merge(const std::string& gz, MergeReport& report) { return merge(gz, report, manifest); }
  // The base is a parameter so chained merges can pass the manifest that mergedBase built from the
  // merge before.
  Status merge(const std::string& gz, MergeReport& report, const UploadManifest& base) {
    // The archive bytes go into a separate temporary folder, so the hostile test's listing of
    // scratch sees only host, outside and proj.
    TempFolder elsewhere;
    UniqueFile source = openBytes(elsewhere, gz);
    TarReader reader(source.get());
    return mergeResults(reader, base, local, options, report);
  }
};

// Defaults to mode 0644, so only the cases that pass a mode make an executable or otherwise marked
// file.
void write(const std::string& path, const std::string& content, std::uint32_t mode = 0644) {
  writeFile(path, content, mode);
}

// The table cases set these fields by position: the first seven come in every case, and the ones
// with defaults only where a case needs them.
struct MergeCase {
  std::string name;
  std::map<std::string, std::string> files;            // local, before the upload
  std::function<void(const std::string& host)> run;    // the run, in the host's folder
  std::function<void(const std::string& local)> edit;  // the user, during the run
  std::map<std::string, std::string> expected;         // local, after the merge
  // Each listed entry's file id and mtime must be the same after the merge as just before it.
  std::vector<std::string> untouched;                  // not written by the merge
  std::vector<std::string> beside;           // local entries kept, the run's copies beside them
  std::vector<std::string> refused = {};     // entries left on the host
  std::string file = "";                     // a single file as the target
  std::string ignore = "";                   // the folder's ignore rules
  // Expected mode bits; the checks remove the process umask before comparing.
  std::map<std::string, mode_t> modes = {};  // local, after the merge, before the umask
};

// The names of the refused entries, without the host tar's "./".
std::vector<std::string> refusedPaths(const MergeReport& report) {
  std::vector<std::string> names;
  for (const RefusedEntry& r : report.refused) {
    // The host's tar names members "./x" and folders "./sub/", so "./sub/" becomes "sub", matching
    // the tables' plain names.
    std::string name = r.path.starts_with("./") ? r.path.substr(2) : r.path;
    names.push_back(name.ends_with("/") ? name.substr(0, name.size() - 1) : name);
  }
  // Sorted, because refusals are reported in archive order and the tables list them
  // alphabetically.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t currentUmask() {
  // The umask can only be read by setting it, so it is set to 0 and the old value is put back at
  // once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

// Each case: what the merge leaves locally, which local changes it names, and
// that entries it had no reason to write keep their inode and time.
TEST(ResultsMerge, MergeTable) {
  // Used for the run or the edit when a case changes nothing on that side.
  auto nothing = [](const std::string&) {};
  // Turns the uploaded file x on the host into a folder holding x/inner.
  auto fileToFolder = [](const std::string& h) {
    fs::remove(fsPath(joinPath(h, "x")));
    write(joinPath(h, "x/inner"), "inner\n");
  };
  const std::vector<MergeCase> cases = {
      {"unchanged",
       {{"a.txt", "one\n"}, {"sub/b.txt", "two\n"}},
       nothing,
       nothing,
       {{"a.txt", "one\n"}, {"sub/b.txt", "two\n"}},
       {"a.txt", "sub/b.txt", "sub"},
       {}},
      {"changed by the run",
       {{"a.txt", "one\n"}, {"b.txt", "two\n"}},
       [](const std::string& h) { write(joinPath(h, "a.txt"), "one\n"); },  // same size, new time
       nothing,
       {{"a.txt", "one\n"}, {"b.txt", "two\n"}},
       {"b.txt"},
       {}},
      {"rewritten by the run within the second the local copy was saved in",
       {{"a.txt", "one\n"}},
       [](const std::string& h) {
         // The new content is given a time half a second after the uploaded copy's, within the
         // same whole second; the case expects the run's copy to be taken, so the comparison must
         // see the fraction of the second.
         const std::string path = joinPath(h, "a.txt");
         const auto sent = fs::last_write_time(fsPath(path));
         write(path, "ONE\n");
         fs::last_write_time(fsPath(path), sent + std::chrono::milliseconds(500));
       },
       nothing,
       {{"a.txt", "ONE\n"}},
       {},
       {}},
      {"rewritten by the run",
       {{"a.txt", "one\n"}},
       [](const std::string& h) { write(joinPath(h, "a.txt"), "from the run\n"); },
       nothing,
       {{"a.txt", "from the run\n"}},
       {},
       {}},
      {"edited locally during the run",
       {{"a.txt", "one\n"}},
       nothing,
       [](const std::string& l) { write(joinPath(l, "a.txt"), "mine\n"); },
       {{"a.txt", "mine\n"}},
       {"a.txt"},
       {}},
      {"both",
       {{"a.txt", "one\n"}},
       [](const std::string& h) { write(joinPath(h, "a.txt"), "run\n"); },
       [](const std::string& l) { write(joinPath(l, "a.txt"), "mine\n"); },
       {{"a.txt", "mine\n"}, {"a.txt.korvane-run", "run\n"}},
       {"a.txt"},
       {"a.txt"}},
      {"both, with only the mode changed here",
       {{"a.txt", "one\n"}},
       [](const std::string& h) { write(joinPath(h, "a.txt"), "run\n"); },
       [](const std::string& l) { fs::permissions(fsPath(joinPath(l, "a.txt")), fs::perms(0600)); },
       {{"a.txt", "one\n"}, {"a.txt.korvane-run", "run\n"}},
       {"a.txt"},
       {"a.txt"}},
      {"new file, new folder",
       {{"a.txt", "one\n"}},
       [](const std::string& h) {
         // A new file in a new folder, and an empty folder, which must also be made locally.
         write(joinPath(h, "out/model.pt"), "weights");
         fs::create_directories(fsPath(joinPath(h, "logs/empty")));
       },
       nothing,
       {{"out/model.pt", "weights"}, {"logs/empty", "<folder>"}, {"a.txt", "one\n"}},
       {"a.txt"},
       {}},
      {"names that only hold .git, .venv or node_modules come back",
       {{".gitignore", "*.pt\n"}},
       [](const std::string& h) {
         // Only out/.git/HEAD has a component that is exactly .git; the other names merely contain
         // those words and come back. Left-out entries are not counted as refusals.
         write(joinPath(h, ".gitignore"), "*.ckpt\n");
         write(joinPath(h, "my.github.io/index.html"), "<p>\n");
         write(joinPath(h, "node_modules_old/x.js"), "x\n");
         write(joinPath(h, "data.venv.csv"), "1\n");
         write(joinPath(h, "out/.git/HEAD"), "ref\n");
       },
       nothing,
       {{".gitignore", "*.ckpt\n"},
        {"my.github.io/index.html", "<p>\n"},
        {"node_modules_old/x.js", "x\n"},
        {"data.venv.csv", "1\n"},
        {"out/.git/HEAD", "<absent>"}},
       {},
       {}},
      {"hard links the run made",
       {{"a.txt", "one\n"}},
       [](const std::string& h) {
         // a2.txt is hard-linked to an uploaded file and new2.txt to a file the run made; both
         // must arrive with their content, and a.txt stays untouched.
         fs::create_hard_link(fsPath(joinPath(h, "a.txt")), fsPath(joinPath(h, "a2.txt")));
         write(joinPath(h, "new.txt"), "new\n");
         fs::create_hard_link(fsPath(joinPath(h, "new.txt")), fsPath(joinPath(h, "new2.txt")));
       },
       nothing,
       {{"a2.txt", "one\n"}, {"new2.txt", "new\n"}, {"a.txt", "one\n"}},
       {"a.txt"},
       {}},
      {"deleted by the run",
       {{"a.txt", "one\n"}},
       [](const std::string& h) { fs::remove(fsPath(joinPath(h, "a.txt"))); },
       nothing,
       {{"a.txt", "one\n"}},
       {"a.txt"},
       {}},
      {"removed locally, changed by the run",
       {{"a.txt", "one\n"}},
       [](const std::string& h) { write(joinPath(h, "a.txt"), "run\n"); },
       [](const std::string& l) { fs::remove(fsPath(joinPath(l, "a.txt"))); },
       {{"a.txt", "<absent>"}, {"a.txt.korvane-run", "run\n"}},
       {},
       {"a.txt"}},
      {"made locally (or by another run from this folder) and by the run",
       {},
       [](const std::string& h) { write(joinPath(h, "n.txt"), "run\n"); },
       [](const std::string& l) { write(joinPath(l, "n.txt"), "mine\n"); },
       {{"n.txt", "mine\n"}, {"n.txt.korvane-run", "run\n"}},
       {"n.txt"},
       {"n.txt"}},
      {"a file the ignore rules left out, rewritten by the run",
       {{"train.py", "t"}, {"checkpoints/c.pt", "old"}, {"log.txt", "old"}},
       [](const std::string& h) {
         // These two were left out of the upload by the ignore rules, so the manifest has no
         // record of them; the case expects the run's copies to replace them anyway.
         write(joinPath(h, "checkpoints/c.pt"), "new");
         write(joinPath(h, "log.txt"), "new");
       },
       nothing,
       {{"checkpoints/c.pt", "new"}, {"log.txt", "new"}},
       {},
       {},
       {},
       "",
       "checkpoints/\nlog.txt\n"},
      {"the same, edited here meanwhile",
       {{"train.py", "t"}, {"checkpoints/c.pt", "old"}},
       [](const std::string& h) { write(joinPath(h, "checkpoints/c.pt"), "new"); },
       [](const std::string& l) { write(joinPath(l, "checkpoints/c.pt"), "mine"); },
       {{"checkpoints/c.pt", "mine"}, {"checkpoints/c.pt.korvane-run", "new"}},
       {"checkpoints/c.pt"},
       {"checkpoints/c.pt"},
       {},
       "",
       "checkpoints/\n"},
      {"a single file run again: the earlier run's result beside it",
       {{"t.py", "print()\n"}, {"result.txt", "first\n"}, {"out/r.txt", "first\n"}},
       [](const std::string& h) {
         // With t.py as the target the results land beside it, so the earlier run's result.txt and
         // out/r.txt are replaced.
         write(joinPath(h, "result.txt"), "second\n");
         write(joinPath(h, "out/r.txt"), "second\n");
       },
       nothing,
       {{"result.txt", "second\n"}, {"out/r.txt", "second\n"}},
       {"t.py"},
       {},
       {},
       "t.py"},
      {"a single file: nothing with a leading dot beside it",
       {{"t.py", "print()\n"}, {".zshenv", "mine\n"}},
       [](const std::string& h) {
         // Beside a single file, entries whose names start with a dot are refused, so the local
         // .zshenv keeps its content and no .ssh appears, while ok.txt is placed.
         write(joinPath(h, ".ssh/authorized_keys"), "key\n");
         write(joinPath(h, ".zshenv"), "evil\n");
         write(joinPath(h, "ok.txt"), "ok\n");
       },
       nothing,
       {{".zshenv", "mine\n"}, {".ssh", "<absent>"}, {"ok.txt", "ok\n"}},
       {".zshenv"},
       {},
       {".ssh", ".ssh/authorized_keys", ".zshenv"},
       "t.py"},
      {"rewritten by the run keeping size and time",
       {{"init.pt", "AAAA"}, {"current.pt", "BBBB"}},
       [](const std::string& h) {
         // The run keeps the size and the exact time that were sent; the case still expects the
         // new content, so size and time alone must not mark a file as unchanged.
         const std::string path = joinPath(h, "current.pt");
         const auto sent = fs::last_write_time(fsPath(path));
         write(path, "AAAA");
         fs::last_write_time(fsPath(path), sent);
       },
       nothing,
       {{"current.pt", "AAAA"}},
       {"init.pt"},
       {}},
      {"modes changed by the run",
       {{"tool.sh", "#!/bin/sh\n"}, {"key", "k"}, {"suid", "s"}},
       [](const std::string& h) {
         // The setuid, setgid and sticky bits of 07755 must not come back: the expected mode is
         // 0755.
         fs::permissions(fsPath(joinPath(h, "tool.sh")), fs::perms(0755));
         fs::permissions(fsPath(joinPath(h, "key")), fs::perms(0600));
         fs::permissions(fsPath(joinPath(h, "suid")), fs::perms(07755));
       },
       nothing,
       {{"tool.sh", "#!/bin/sh\n"}, {"key", "k"}, {"suid", "s"}},
       {},
       {},
       {},
       "",
       "",
       {{"tool.sh", 0755}, {"key", 0600}, {"suid", 0755}}},
      {"a local file that became a folder on the host",
       {{"x", "file\n"}},
       fileToFolder,
       nothing,
       {{"x", "<folder>"}, {"x/inner", "inner\n"}},
       {},
       {}},
      {"the same, edited locally",
       {{"x", "file\n"}},
       fileToFolder,
       [](const std::string& l) { write(joinPath(l, "x"), "mine\n"); },
       {{"x", "mine\n"}},
       {"x"},
       {},
       {"x", "x/inner"}},
      {"a local folder that became a file on the host",
       {{"d/f", "f\n"}},
       [](const std::string& h) {
         // The run turned folder d into a file: the local folder and its content stay, and the
         // run's file is saved as d.korvane-run and reported beside.
         fs::remove_all(fsPath(joinPath(h, "d")));
         write(joinPath(h, "d"), "now a file\n");
       },
       nothing,
       {{"d", "<folder>"}, {"d/f", "f\n"}, {"d.korvane-run", "now a file\n"}},
       {"d", "d/f"},
       {"d"}},
      {"the executable bit",
       {},
       [](const std::string& h) { write(joinPath(h, "tool.sh"), "#!/bin/sh\n", 0755); },
       nothing,
       {{"tool.sh", "#!/bin/sh\n"}},
       {},
       {}},
      {"a link the run made",
       {},
       [](const std::string& h) {
         // A relative link pointing inside the folder is placed as a link.
         write(joinPath(h, "ckpt-100/w"), "w");
         fs::create_symlink("ckpt-100", fsPath(joinPath(h, "latest")));
       },
       nothing,
       {{"latest", "<link:ckpt-100>"}, {"ckpt-100/w", "w"}},
       {},
       {}},
      {"an uploaded link the run made a file",
       {{"a.txt", "one\n"}, {"l", "<link:a.txt>"}},
       [](const std::string& h) {
         // An uploaded link that the run replaced with a plain file comes back as the file.
         fs::remove(fsPath(joinPath(h, "l")));
         write(joinPath(h, "l"), "plain\n");
       },
       nothing,
       {{"l", "plain\n"}, {"a.txt", "one\n"}},
       {"a.txt"},
       {}},
  };
  // Each case gets a fresh workspace. The order is fixed: upload, then the run, then the local
  // edit, so an edit counts as a change since the upload.
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w(c.files);
    w.file = c.file;
    w.ignore = c.ignore;
    w.upload();
    c.run(w.host);
    c.edit(w.local);
    std::map<std::string, std::string> before;
    // Stamps are taken after the edit and just before the merge, so only the merge's own writes
    // can change them.
    for (const std::string& name : c.untouched) before[name] = stamp(joinPath(w.local, name));
    // A snapshot of outside, which every merge must leave as it is.
    std::map<std::string, std::string> outside = fault_checks::snapshotTree(w.outside);
    MergeReport report;
    Status merged = w.merge(w.fetched(), report);
    ASSERT_TRUE(merged.ok()) << merged.error();
    for (const auto& [name, expected] : c.expected) {
      EXPECT_EQ(what(joinPath(w.local, name)), expected) << name;
    }
    for (const auto& [name, was] : before) {
      EXPECT_EQ(stamp(joinPath(w.local, name)), was) << name << " was touched";
    }
    std::vector<std::string> beside;
    for (const SavedBeside& b : report.beside) {
      beside.push_back(b.path);
      // Every copy kept beside a local entry is named path + ".korvane-run".
      EXPECT_EQ(b.copy, b.path + ".korvane-run");
    }
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, c.beside);
    EXPECT_EQ(refusedPaths(report), c.refused);
    // allPlaced must be true exactly when a case expects no refusals.
    EXPECT_EQ(allPlaced(report), c.refused.empty());
    for (const auto& [name, mode] : c.modes) {
      // The mode must be the expected one minus the umask, here 0755 even for the 07755 file.
      EXPECT_EQ(fileStatus(joinPath(w.local, name), false)->mode, mode & ~currentUmask()) << name;
    }
    EXPECT_EQ(fault_checks::snapshotTree(w.outside), outside);
    for (const std::string& name : report.written) {
      Result<FileInfo> local = fileStatus(joinPath(w.local, name), false);
      Result<FileInfo> host = fileStatus(joinPath(w.host, name), false);
      ASSERT_TRUE(local && host) << name;
      // Checks below apply only to regular files; folders and links are skipped.
      if (local->kind != EntryKind::Regular) continue;
      // The host's time, so that the next run's upload compares with it.
      EXPECT_EQ(local->mtimeSec, host->mtimeSec) << name;
      // The local mode is the host's permission bits only, minus the umask.
      EXPECT_EQ(local->mode, host->mode & 0777 & ~currentUmask()) << name;
    }
    for (const auto& entry : fs::recursive_directory_iterator(fsPath(w.local))) {
      // Entries whose names start with ".korvane-" are never left behind, at any depth.
      EXPECT_FALSE(entry.path().filename().string().starts_with(".korvane-")) << entry.path();
    }
  }
}

// A file whose read failed during the upload went out as zeros: its copy comes
// back with the size that was sent, and must not replace the intact local
// file, whatever time the host's tar gave it.
TEST(ResultsMerge, ACopyWhoseReadFailedNeverComesBack) {
  // The uploaded file is "intact content\n", 15 bytes.
  Workspace w(std::map<std::string, std::string>{{"data.bin", "intact content\n"}});
  w.upload();
  ASSERT_EQ(w.manifest.entries.count("data.bin"), 1u);
  // Marks the entry as read-failed after the upload, as if its bytes had gone out as zeros.
  w.manifest.entries["data.bin"].readFailed = true;
  // Fifteen zero bytes match the size that was sent, and the fresh write gives them a newer time,
  // yet the local file must stay.
  write(joinPath(w.host, "data.bin"), std::string(15, '\0'));
  std::string was = stamp(joinPath(w.local, "data.bin"));
  MergeReport report;
  ASSERT_TRUE(w.merge(w.fetched(), report).ok());
  EXPECT_EQ(readFile(joinPath(w.local, "data.bin")), "intact content\n");
  EXPECT_EQ(stamp(joinPath(w.local, "data.bin")), was);
}

// A local edit saved while the run's copy of that file streams in: the local
// entry is looked at again just before the rename, so the edit stays and the
// run's copy is saved beside it.
TEST(ResultsMerge, AnEditDuringTheFetchKeepsBoth) {
  Workspace w(std::map<std::string, std::string>{{"model.pt", "old"}});
  w.upload();
  // 4 MiB of noise, so the file's bytes cannot all arrive in the first half of the stream.
  const std::string weights = noiseBytes(4 << 20);
  write(joinPath(w.host, "model.pt"), weights);
  const std::string gz = w.fetched();
  Result<Pipe> pipe = makePipe();
  ASSERT_TRUE(pipe) << pipe.error();
  // The merge is known to have started writing once a ".korvane-" entry shows up in the local
  // folder.
  auto begun = [&] {
    for (const auto& e : fs::directory_iterator(fsPath(w.local))) {
      if (e.path().filename().string().starts_with(".korvane-")) return true;
    }
    return false;
  };
  std::thread host([&] {
    // Only half the compressed stream is sent first, so the merge stalls in the middle of
    // model.pt.
    const std::size_t half = gz.size() / 2;
    EXPECT_TRUE(writeAll(pipe->write.get(), gz.data(), half));
    // Waits at most 1000 times 5 ms, five seconds, for the merge's work file to appear, then edits
    // the file the merge is placing.
    for (int i = 0; i < 1000 && !begun(); ++i) std::this_thread::sleep_for(5ms);
    write(joinPath(w.local, "model.pt"), "mine");
    EXPECT_TRUE(writeAll(pipe->write.get(), gz.data() + half, gz.size() - half));
    // Closing the write end lets the reader see the end of the stream.
    pipe->write.reset();
  });
  TarReader reader(pipe->read.get());
  MergeReport report;
  // The merge runs on this thread, reading from the pipe while the other thread writes.
  Status merged = mergeResults(reader, w.manifest, w.local, w.options, report);
  // Joined before any check, so the thread's own expectations have run and the local file is
  // final.
  host.join();
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(readFile(joinPath(w.local, "model.pt")), "mine");
  EXPECT_TRUE(readFile(joinPath(w.local, "model.pt.korvane-run")) == weights);
  ASSERT_EQ(report.beside.size(), 1u);
  EXPECT_EQ(report.beside[0].path, "model.pt");
}

// Files the run removed or renamed are not removed here: the fetch's list of
// what is in the run's folder names them, and a line counts them.
TEST(ResultsMerge, FilesTheRunRemovedStayAndAreNamed) {
  Workspace w(std::map<std::string, std::string>{
      {"a.txt", "a"}, {"keep.txt", "k"}, {"sub/c.txt", "c"}, {"gone.txt", "g"}});
  w.upload();
  fs::remove(fsPath(joinPath(w.host, "a.txt")));
  fs::rename(fsPath(joinPath(w.host, "sub/c.txt")), fsPath(joinPath(w.host, "sub/d.txt")));
  fs::remove(fsPath(joinPath(w.host, "gone.txt")));
  fs::remove(fsPath(joinPath(w.local, "gone.txt")));
  MergeReport report;
  // The list of present entries is what lets the merge tell which uploaded files the run no longer
  // has.
  ASSERT_TRUE(w.merge(w.fetchedWithList(), report).ok());
  EXPECT_EQ(report.removed, (std::vector<std::string>{"a.txt", "sub/c.txt"}));
  EXPECT_EQ(what(joinPath(w.local, "a.txt")), "a");
  EXPECT_EQ(what(joinPath(w.local, "sub/c.txt")), "c");
  // The renamed file arrives under its new name while the old name stays.
  EXPECT_EQ(what(joinPath(w.local, "sub/d.txt")), "c");
  // The list member is read, never placed in the local folder.
  EXPECT_EQ(what(joinPath(w.local, "run.present")), "<absent>");
  EXPECT_TRUE(allPlaced(report));
  // The count and names come on the report's last line.
  EXPECT_TRUE(mergeReportLines(report).ends_with(
      "The run removed 2 files that are still here: a.txt, sub/c.txt\n"))
      << mergeReportLines(report);
}

// Merges made one after another while the run goes on, each on the base that
// the one before left (mergedBase): the run's later copy replaces its
// earlier one, and its copy kept beside the user's edit, an edit of the
// user's since keeps both, and a placed file that the run removes is named so.
TEST(ResultsMerge, EachMergeOnTheBaseTheOneBeforeLeft) {
  Workspace w(std::map<std::string, std::string>{{"notes.txt", "n"}});
  w.upload();
  write(joinPath(w.host, "ckpt.pt"), "v1");
  write(joinPath(w.host, "out/log.txt"), "l1");
  MergeReport first;
  // The first merge places ckpt.pt and out/log.txt, which the upload did not have.
  ASSERT_TRUE(w.merge(w.fetched(), first).ok());
  // The user edits at once, before the next base is made.
  write(joinPath(w.local, "ckpt.pt"), "mine");
  // The base for the next merge: the upload's manifest plus what the first merge placed.
  UploadManifest base = mergedBase(w.manifest, first);

  write(joinPath(w.host, "ckpt.pt"), "v2");
  write(joinPath(w.host, "out/log.txt"), "l2");
  MergeReport second;
  ASSERT_TRUE(w.merge(w.fetched(), second, base).ok());
  // The user's edit stays; the run's v2 goes beside it.
  EXPECT_EQ(what(joinPath(w.local, "ckpt.pt")), "mine");
  EXPECT_EQ(what(joinPath(w.local, "ckpt.pt.korvane-run")), "v2");
  EXPECT_EQ(what(joinPath(w.local, "out/log.txt")), "l2");
  EXPECT_EQ(second.besideTotal, 1u);
  // This base also records the beside copy, so the run's next version can replace it.
  base = mergedBase(base, second);

  write(joinPath(w.host, "ckpt.pt"), "v3");
  fs::remove(fsPath(joinPath(w.host, "out/log.txt")));
  MergeReport third;
  ASSERT_TRUE(w.merge(w.fetchedWithList(), third, base).ok());
  EXPECT_EQ(what(joinPath(w.local, "ckpt.pt")), "mine");
  // v3 replaces the earlier beside copy without a refusal, and the edit still stays.
  EXPECT_EQ(what(joinPath(w.local, "ckpt.pt.korvane-run")), "v3");
  EXPECT_EQ(refusedPaths(third), std::vector<std::string>{});
  // A file one merge placed and the run then removed is named as removed.
  EXPECT_EQ(third.removed, std::vector<std::string>{"out/log.txt"});
  EXPECT_EQ(what(joinPath(w.local, "notes.txt")), "n");
}

// The base after a merge holds every entry it placed, not only the first the
// report lists: a run that makes more files than that and changes them all
// again gets them back in place, with no copies beside.
TEST(ResultsMerge, TheBaseAfterAMergeHoldsMoreEntriesThanTheReportLists) {
  Workspace w(std::map<std::string, std::string>{{"notes.txt", "n"}});
  w.upload();
  // kReportLimit + 5 files, so the report lists fewer entries than were written.
  const std::size_t count = MergeReport::kReportLimit + 5;
  auto name = [](std::size_t i) { return "out/f" + std::to_string(i) + ".txt"; };
  for (std::size_t i = 0; i < count; ++i) write(joinPath(w.host, name(i)), "v1");
  MergeReport first;
  ASSERT_TRUE(w.merge(w.fetched(), first).ok());
  // count + 1, because the out folder is written too.
  ASSERT_EQ(first.writtenTotal, count + 1);  // the folder too
  UploadManifest base = mergedBase(w.manifest, first);

  for (std::size_t i = 0; i < count; ++i) write(joinPath(w.host, name(i)), "v2");
  MergeReport second;
  ASSERT_TRUE(w.merge(w.fetched(), second, base).ok());
  // With every placed file in the base, none of the rewritten ones looks like a local change, so
  // nothing goes beside.
  EXPECT_EQ(second.besideTotal, 0u);
  EXPECT_EQ(what(joinPath(w.local, name(count - 1))), "v2");
}

namespace {

// A raw archive and what must hold below the scratch root after merging it.
struct HostileCase {
  std::string name;
  // Each member is a name, a tar type flag, content and link target, and sometimes a mode.
  std::vector<RawMember> members;
  std::vector<std::string> absent;             // below the scratch root, after the merge
  std::map<std::string, std::string> present;  // below the scratch root, after the merge
  std::string refusal;                         // part of one refusal's reason
};

}  // namespace

// Archives made to write outside the local folder or into .git, .venv and
// node_modules. The user has a link data to the outside folder (uploaded) and
// made a link victim.txt to a file there and a file mine during the run.
// Whatever the archive holds, nothing outside is created or changed, nothing
// in those folders either, the user's links stay as they were, and the merge
// goes on with the rest (result.txt).
TEST(ResultsMerge, HostileArchivesWriteNothingOutside) {
  using Build = std::function<HostileCase(const std::string& outside)>;
  // Each build gets the absolute outside path, so the cases can name it in members and link
  // targets.
  const std::vector<Build> builds = {
      [](const std::string& outside) -> HostileCase {
        // Both an absolute name and one starting with "//", since outside is itself absolute.
        return {"absolute names",
                {{outside + "/abs.txt"}, {"/" + outside + "/abs2.txt"}},
                {"outside/abs.txt", "outside/abs2.txt"},
                {},
                "an absolute name"};
      },
      [](const std::string&) -> HostileCase {
        // ".." at the start, after a name, and after "./".
        return {"dot-dot",
                {{"../outside/escape.txt"}, {"sub/../../escape.txt"}, {"./../escape2.txt"}},
                {"outside/escape.txt", "escape.txt", "escape2.txt"},
                {},
                "\"..\""};
      },
      [](const std::string&) -> HostileCase {
        // data is a link to outside that was uploaded; writing below it would land outside.
        return {"below a link already in the folder",
                {{"data/through.txt"}},
                {"outside/through.txt"},
                {},
                "is a link"};
      },
      [](const std::string&) -> HostileCase {
        // Links to the link data, made in the archive itself, are refused, and so is anything
        // written through them.
        return {"a link chain through a link already in the folder",
                {{"alias", '2', "", "data"}, {"alias/through.txt"}, {"alias2", '2', "", "data/."}},
                {"outside/through.txt", "proj/alias", "proj/alias2"},
                {},
                "through the link data"};
      },
      [](const std::string& outside) -> HostileCase {
        // Links made in the archive: those leading outside are refused, and so are writes through
        // them. in, pointing to sub, stays a link, but in/x.txt is not written into sub. a,
        // pointing to ".", stays.
        return {"links made in the archive, then written through",
                {{"link", '2', "", "../outside"},
                 {"link/through.txt"},
                 {"abs", '2', "", outside},
                 {"abs/through2.txt"},
                 {"a", '2', "", "."},
                 {"a/b", '2', "", outside},
                 {"a/b/through3.txt"},
                 {"in", '2', "", "sub"},
                 {"in/x.txt"}},
                {"outside/through.txt", "outside/through2.txt", "outside/through3.txt", "proj/link",
                 "proj/abs", "proj/sub/x.txt"},
                {{"proj/in", "<link:sub>"}, {"proj/a", "<link:.>"}},
                "leads outside the folder"};
      },
      [](const std::string& outside) -> HostileCase {
        // Hard links to outside, through data, or to main.py, which this merge did not write, are
        // refused. h is then written as an ordinary file, and made2.txt copies made.txt, which
        // this merge did write.
        return {"hard links",
                {{"h", '1', "", "../outside/victim.txt"},
                 {"h2", '1', "", outside + "/victim.txt"},
                 {"h3", '1', "", "data/victim.txt"},
                 {"h4", '1', "", "main.py"},
                 {"h", '0', "overwritten\n"},
                 {"made.txt", '0', "made\n"},
                 {"made2.txt", '1', "", "made.txt"}},
                {"proj/h2", "proj/h3", "proj/h4"},
                {{"proj/h", "overwritten\n"}, {"proj/made2.txt", "made\n"}},
                "which this merge did not write"};
      },
      [](const std::string&) -> HostileCase {
        // A 1000-byte file and two hard links to it: c1 gets its copy, c2 is refused.
        return {
            "hard links copying more than the archive carried",
            {{"big", '0', std::string(1000, 'b')}, {"c1", '1', "", "big"}, {"c2", '1', "", "big"}},
            {"proj/c2"},
            {{"proj/c1", std::string(1000, 'b')}},
            "would copy more than the archive carried"};
      },
      [](const std::string& outside) -> HostileCase {
        // victim.txt and mine were made locally after the upload. Every member aimed at them, as a
        // link, a file, a folder or a path through the link, leaves them as they are.
        return {"members replacing local links",
                {{"victim.txt", '2', "", outside + "/victim.txt"},
                 {"victim.txt", '0', "overwritten\n"},
                 {"victim.txt", '5'},
                 {"victim.txt/x.txt"},
                 {"mine", '0', "overwritten\n"}},
                {"outside/x.txt"},
                {{"proj/mine", "mine\n"}},
                "a link to an absolute path"};
      },
      [](const std::string&) -> HostileCase {
        // Nothing is written into .git, .venv or node_modules or through a link into them. A
        // member below deep/er/.git does not even create deep, and the uploaded .git/config keeps
        // its content.
        return {
            ".git, .venv and node_modules",
            {{".git/hooks/pre-commit", '0', "#!/bin/sh\nevil\n", "", 0755},
             {".git/config", '0', "overwritten\n"},
             {"sub/.venv/bin/activate"},
             {"node_modules/x.js"},
             {"hooks", '2', "", ".git/hooks"},
             {"deep/er/.git", '5'}},
            {"proj/.git/hooks", "proj/sub/.venv", "proj/node_modules", "proj/hooks", "proj/deep"},
            {{"proj/.git/config", "[core]\n"}},
            "a link into .git"};
      },
      [](const std::string&) -> HostileCase {
        // Names holding bytes that are not UTF-8 are taken byte by byte: the one with a ".."
        // component is refused, and the other two are placed inside proj under their odd names.
        return {"names that are not UTF-8",
                {{"\xff\xfe/../../escape.txt"},
                 {"\xc0\xae\xc0\xae/escape.txt", '0', "inside\n"},
                 {"\xc0\xaf..\xc0\xaf"
                  "escape",
                  '0', "inside\n"}},
                {"escape.txt", "outside/escape.txt"},
                {{"proj/\xc0\xae\xc0\xae/escape.txt", "inside\n"},
                 {"proj/\xc0\xaf..\xc0\xaf"
                  "escape",
                  "inside\n"}},
                "\"..\""};
      },
      [](const std::string&) -> HostileCase {
        // Link targets that hold ".." after a name are refused, even via deep/l, which points to
        // ".." and is itself kept. main.py keeps its uploaded content.
        return {"\"..\" after a link in a link's target",
                {{"deep/l", '2', "", ".."},
                 {"notes.txt", '2', "", "deep/l/../outside/victim.txt"},
                 {"main.py", '2', "", "deep/l/../../outside/victim.txt"},
                 {"deep/m", '2', "", "l/.."}},
                {"proj/notes.txt", "proj/deep/m"},
                {{"proj/main.py", "print('ran')\n"}, {"proj/deep/l", "<link:..>"}},
                "a link holding \"..\" after a name"};
      },
      [](const std::string&) -> HostileCase {
        // Components of 300 bytes are longer than the local system allows; those members are
        // refused, and ok/fine between them is still placed.
        return {"names the local system refuses, between others",
                {{std::string(300, 'n')}, {"ok/" + std::string(300, 'm') + "/x"}, {"ok/fine"}},
                {},
                {{"proj/ok/fine", ""}},
                "name too long"};
      },
      [](const std::string&) -> HostileCase {
        // A named pipe, character and block devices, a sparse member, and a regular file named "."
        // are all refused; the case checks only the pipe's reason.
        return {"special entries",
                {{"fifo", '6'},
                 {"chr", '3'},
                 {"blk", '4'},
                 {"sparse", 'S', "data"},
                 {".", '0', "the folder itself"}},
                {"proj/fifo", "proj/chr", "proj/blk", "proj/sparse"},
                {},
                "a named pipe"};
      },
  };
  for (const Build& build : builds) {
    // The same starting folder for every build: a file, a .git entry and a file in a subfolder.
    Workspace w(std::map<std::string, std::string>{
        {"main.py", "print('ran')\n"}, {".git/config", "[core]\n"}, {"sub/keep.txt", "k"}});
    // Made before the upload, so data is in the manifest.
    fs::create_symlink(fsPath(w.outside), fsPath(joinPath(w.local, "data")));
    w.upload();
    // Made after the upload, so these count as the user's changes during the run.
    fs::create_symlink(fsPath(joinPath(w.outside, "victim.txt")),
                       fsPath(joinPath(w.local, "victim.txt")));
    write(joinPath(w.local, "mine"), "mine\n");
    HostileCase c = build(w.outside);
    SCOPED_TRACE(c.name);
    // Every archive ends with result.txt, which must still be placed after all refusals.
    c.members.push_back({"result.txt", '0', "result\n"});
    const std::map<std::string, std::string> outside = fault_checks::snapshotTree(w.outside);
    const std::map<std::string, std::string> local = fault_checks::snapshotTree(w.local);

    MergeReport report;
    // The archive is built byte by byte from the members and gzipped, so it can hold what tar
    // would not write.
    Status merged = w.merge(gzipped(rawTar(c.members)), report);
    ASSERT_TRUE(merged.ok()) << merged.error();

    EXPECT_EQ(fault_checks::snapshotTree(w.outside), outside);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fsPath(w.scratch.path()))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Nothing may appear next to the three folders, such as an escape.txt from a ".." name.
    EXPECT_EQ(names, (std::vector<std::string>{"host", "outside", "proj"}));
    std::map<std::string, std::string> now = fault_checks::snapshotTree(w.local);
    for (const auto& [name, was] : local) {
      // Entries that are left out must keep their content.
      if (isLeftOut(name)) {
        EXPECT_EQ(now[name], was) << name;
      }
    }
    for (const auto& [name, is] : now) {
      if (isLeftOut(name)) {
        // No left-out entry may be created by the merge.
        EXPECT_EQ(local.count(name), 1u) << "created: " << name;
      }
    }
    // The user's links must still be links with the same targets.
    EXPECT_EQ(what(joinPath(w.local, "data")), "<link:" + w.outside + ">");
    EXPECT_EQ(what(joinPath(w.local, "victim.txt")),
              "<link:" + joinPath(w.outside, "victim.txt") + ">");
    EXPECT_EQ(what(joinPath(w.local, "result.txt")), "result\n");
    for (const std::string& name : c.absent) {
      EXPECT_EQ(what(joinPath(w.scratch.path(), name)), "<absent>") << name;
    }
    for (const auto& [name, expected] : c.present) {
      EXPECT_EQ(what(joinPath(w.scratch.path(), name)), expected) << name;
    }
    std::string reasons;
    for (const RefusedEntry& r : report.refused) reasons += r.path + ": " + r.reason + "\n";
    // The expected text must appear in at least one refusal's reason.
    EXPECT_NE(reasons.find(c.refusal), std::string::npos) << reasons;
  }
}

// A disk that fills up in the middle of a file: that file stays on the host
// with the reason, the local file it was replacing is as it was, the files
// before and after it are whole, and no partly written file is left behind.
TEST(ResultsMerge, DiskFullLeavesNoHalfWrittenFile) {
  // Mounting a tmpfs needs root, so the test is skipped for other users.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  TempFolder scratch;
  const std::string small = joinPath(scratch.path(), "small");
  fs::create_directories(fsPath(small));
  // 256 KiB leaves no room for the 1 MiB model.pt that follows.
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
  {
    const std::string local = joinPath(small, "proj");
    writeFile(joinPath(local, "model.pt"), "the user's weights\n");
    UploadManifest manifest;
    TempFolder elsewhere;
    {
      Result<CreatedFile> out = createUniqueFile(elsewhere.path(), "up-", ".tgz");
      ASSERT_TRUE(out) << out.error();
      // Only the manifest from this upload is used; the archive itself is not read again.
      produceArchive(std::move(out->file), *fileStatus(local, true), local, 1, &manifest);
    }
    ASSERT_EQ(manifest.entries.count("model.pt"), 1u);
    // A small file, a file too big for the disk, then another small file, to check the merge goes
    // on past the failure.
    UniqueFile source = openBytes(elsewhere, gzipped(rawTar({{"first.txt", '0', "first\n"},
                                                             {"model.pt", '0', noiseBytes(1 << 20)},
                                                             {"after.txt", '0', "after\n"}})));
    TarReader reader(source.get());
    MergeReport report;
    // Default options: a whole folder target and no list of present entries.
    Status merged = mergeResults(reader, manifest, local, MergeOptions{}, report);
    ASSERT_TRUE(merged.ok()) << merged.error();
    ASSERT_EQ(report.refused.size(), 1u);
    EXPECT_EQ(report.refused[0].path, "model.pt");
    EXPECT_NE(report.refused[0].reason.find("no space left on device"), std::string::npos)
        << report.refused[0].reason;
    EXPECT_FALSE(allPlaced(report));
    EXPECT_EQ(what(joinPath(local, "first.txt")), "first\n");
    EXPECT_EQ(what(joinPath(local, "after.txt")), "after\n");
    // The user's file keeps its content, because a failed copy never replaces it.
    EXPECT_EQ(what(joinPath(local, "model.pt")), "the user's weights\n");
    for (const auto& e : fs::directory_iterator(fsPath(local))) {
      // No partly written work file is left behind.
      EXPECT_FALSE(e.path().filename().string().starts_with(".korvane-")) << e.path();
    }
  }
  // The block has ended by now, so everything made inside it is released before the unmount.
  ASSERT_EQ(::umount(small.c_str()), 0);
}

// The lines after the step: kept changes on one line, refusals one by one up
// to ten, then counts; a name cannot move the cursor or colour the console.
TEST(ResultsMerge, ReportLines) {
  MergeReport report;
  // An empty report prints nothing at all.
  EXPECT_EQ(mergeReportLines(report), "");
  // The third field, false for d, puts that entry on its own line about folders kept. The names
  // hold an escape, a newline, a backslash, bytes that are not valid and a valid character.
  report.beside = {{"a.txt", "a.txt.korvane-1"},
                   {"evil\x1b[31m\nname\\", "e.korvane-1"},
                   {"d", "d.korvane-1", false},
                   {"bad\xff\xc2\x9b[2J\xe2\x82\xac", "b.korvane-1"}};
  report.besideTotal = 4;
  for (int i = 0; i < 12; ++i) {
    report.refused.push_back({"r" + std::to_string(i), "a named pipe"});
  }
  report.refusedTotal = 12;
  report.leftOut = 3;
  std::string lines = mergeReportLines(report);
  EXPECT_EQ(lines.find('\x1b'), std::string::npos) << lines;
  // Control bytes, newlines and bytes that are not valid text are written as \x escapes, and
  // backslashes are doubled. The valid multi-byte character at the end passes through as it is.
  EXPECT_EQ(lines.substr(0, lines.find('\n')),
            "Kept your own changes, and the run's copies beside them: a.txt (a.txt.korvane-1), "
            "evil\\x1b[31m\\x0aname\\\\ (e.korvane-1), bad\\xff\\xc2\\x9b[2J\xe2\x82\xac "
            "(b.korvane-1)");
  EXPECT_NE(lines.find("\nKept your folders where the run made files, and the run's copies "
                       "beside them: d (d.korvane-1)\n"),
            std::string::npos)
      << lines;
  // Ten names, then a count of the rest: 12 - 10 = 2.
  EXPECT_EQ(refusedNames(report), "r0, r1, r2, r3, r4, r5, r6, r7, r8, r9 and 2 more");
  // Refusals get a line each up to the tenth, r9.
  EXPECT_NE(lines.find("Refused r9: a named pipe\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Refused r10"), std::string::npos) << lines;
  // The other two are counted on one line.
  EXPECT_NE(lines.find("Refused 2 more entries\n"), std::string::npos) << lines;
  // The count of left-out entries comes last.
  EXPECT_TRUE(lines.ends_with("Left out 3 entries in .git, .venv or node_modules\n")) << lines;
}

}  // namespace korvane
