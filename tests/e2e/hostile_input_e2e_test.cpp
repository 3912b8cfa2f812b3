// Input that a run has to survive: a workspace full of awkward entries (names
// that shells and listings trip over, entries that cannot be read, pipes,
// sockets, link loops, files changing while they are read, very many files,
// a very large one), and a GPU host that answers the result fetch with an
// archive made to write outside the local folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "e2e_support.h"
#include "fault_checks.h"

namespace korvane {

using namespace std::chrono_literals;
using namespace fault_checks;

namespace {

const std::string kPack = KORVANE_BINARY_DIR "/korvane-pack";

std::string toHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Runs argv with its standard output into a fresh file and returns the
// status; the file's path goes to out.
int runIntoFile(const std::vector<std::string>& argv, const TempFolder& dir,
                const std::string& name, std::string& out) {
  out = dir.file(name);
  UniqueFile file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Wiring wiring;
  wiring.out = Wire::File;
  wiring.outFile = file.get();
  return runProcess(argv, wiring).code;
}

void makeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
}

void makeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Names that shells, command lines and tar listings each get wrong in their
// own way; every file holds its own name.
const std::vector<std::string> kAwkwardNames = {
    "with space.txt",        "quote'single.txt", "quote\"double.txt",
    "new\nline.txt",         "tab\there.txt",    "bytes-\xff\xfe.txt",
    "dollar $HOME `id`.txt", "back\\slash.txt",  "-n",
    "\xe2\x82\xac-euro.txt",
};

// Lists every entry of its working folder (links not followed) as "<kind>
// <hex of the path>", sorted, then leaves one output behind.
const ProjectFile kLister = {"main.py",
                             "import os\n"
                             "seen = []\n"
                             "for root, dirs, files in os.walk(b'.'):\n"
                             "    for n in dirs + files:\n"
                             "        p = os.path.join(root, n)[2:]\n"
                             "        k = 'l' if os.path.islink(p) else 'd' if os.path.isdir(p) "
                             "else 'f'\n"
                             "        seen.append(k + p.hex())\n"
                             "print('SEEN', ' '.join(sorted(seen)))\n"
                             "open('out.txt', 'w').write('done\\n')\n"};

class HostileInput : public RunFixture {};

// One full run as an unprivileged user (root reads everything), so that the
// unreadable entries really are unreadable: the readable entries arrive on the
// host exactly as they are, the others are passed over, nothing waits on the
// pipe, and the results merge adds the run's output and changes nothing else.
TEST_F(HostileInput, AwkwardEntriesTravelIntactAndNothingElseIsTouched) {
  const std::string proj = projectPath();
  std::vector<ProjectFile> files = {kLister, {"sub/deeper/file.txt", "deep\n"}};
  for (const std::string& name : kAwkwardNames) files.push_back({name, name});
  writeProject(proj, files);
  makeLink("loop", joinPath(proj, "loop"));
  makeLink("pong", joinPath(proj, "ping"));
  makeLink("ping", joinPath(proj, "pong"));
  makeLink(".", joinPath(proj, "sub/self"));
  makeLink("..", joinPath(proj, "sub/up"));
  ASSERT_EQ(::mkfifo(joinPath(proj, "pipe").c_str(), 0644), 0);
  makeSocket(joinPath(proj, "sock"));

  std::vector<std::string> argv{KORVANE_BINARY_DIR "/korvane", proj};
  if (::getuid() == 0) {
    // The user's files and home become nobody's; the unreadable ones stay root's.
    ::chmod(work_.path().c_str(), 0755);
    ASSERT_TRUE(runProcess({"chown", "-R", "nobody:nogroup", proj, user_.path()}, {}).ok());
    argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  }
  writeFile(joinPath(proj, "secret.txt"), "secret\n", 0);
  writeFile(joinPath(proj, "locked/inner.txt"), "inner\n");
  ::chmod(joinPath(proj, "locked").c_str(), 0);
  before_ = snapshotTree(proj);

  std::set<std::string> expected;
  for (const auto& [name, what] : before_) {
    if (name == "secret.txt" || name.starts_with("locked") || name == "pipe" || name == "sock") {
      continue;
    }
    const char* kind = what.starts_with("link") ? "l" : what.starts_with("folder") ? "d" : "f";
    expected.insert(kind + toHex(name));
  }
  std::string seen;
  for (const std::string& e : expected) seen += (seen.empty() ? "" : " ") + e;

  const std::vector<std::string> environment = korvaneEnvironment(env());
  RunResult r = capture(argv, &environment, "", 60s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(printedValue(r.out, "SEEN"), seen) << r.out;
  std::map<std::string, std::string> after = snapshotTree(proj);
  EXPECT_EQ(after.count("out.txt"), 1u);
  after.erase("out.txt");
  EXPECT_EQ(after, before_);
  expectNothingLeft(mark_);
}

// A file target's name reaches the host's command line as one word, whatever
// it holds.
TEST_F(HostileInput, AFileWithAnAwkwardNameRunsUnderThatName) {
  const std::string name = "it's \"odd\" $HOME `id` \\ \xff\nname.py";
  std::string proj = project(
      {{name,
        "import sys\nprint('ARGV0', sys.argv[0].encode('utf-8', 'surrogateescape').hex())\n"}});
  RunResult r = runKorvane({joinPath(proj, name)}, env());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(printedValue(r.out, "ARGV0"), toHex(name)) << r.out;
  EXPECT_EQ(snapshotTree(proj), before_);
  expectNothingLeft(mark_);
}

// Files are cut, grown, removed and made again while the producer walks the
// folder: every archive it writes is still whole and readable to the end, by
// GNU tar and by bsdtar alike.
TEST_F(HostileInput, FilesChangingDuringTheWalkStillGiveAWholeArchive) {
  const std::string proj = projectPath();
  const std::string chunk(64 << 10, 'y');
  for (int i = 0; i < 40; ++i) writeFile(joinPath(proj, "big" + std::to_string(i)), chunk + chunk);
  for (int i = 0; i < 400; ++i) writeFile(joinPath(proj, "small" + std::to_string(i)), "s\n");
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    std::mt19937 pick(7);
    while (!stop.load()) {
      std::string big = joinPath(proj, "big" + std::to_string(pick() % 40));
      if (pick() % 2) {
        // Only ever shorter, so that zeros in a member can only be the
        // producer's filling for a file that shrank while it was read.
        struct stat st {};
        if (::stat(big.c_str(), &st) == 0) {
          ::truncate(big.c_str(), static_cast<off_t>(pick() % (st.st_size + 1)));
        }
      } else {
        int fd = ::open(big.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_TRUE(writeAll(fd, chunk.data(), chunk.size()));
        ::close(fd);
      }
      std::string small = joinPath(proj, "small" + std::to_string(pick() % 400));
      if (::unlink(small.c_str()) == 0 && pick() % 2) writeFile(small, "again\n");
    }
  });
  TempFolder scratch;
  int filled = 0;
  for (int round = 0; round < 8; ++round) {
    std::string archive;
    ASSERT_EQ(runIntoFile({kPack, proj}, scratch, "round.tgz", archive), 0);
    for (const char* reader : {"tar", "bsdtar"}) {
      std::string into = scratch.file(std::string(reader) + std::to_string(round));
      std::filesystem::create_directory(into);
      RunResult got = capture({reader, "-xzf", archive, "-C", into}, nullptr, "", 60s);
      EXPECT_EQ(got.status, 0) << reader << " round " << round << ": " << got.err;
      for (const std::string& name : namesIn(into)) {
        if (readFile(joinPath(into, name)).find('\0') != std::string::npos) ++filled;
      }
    }
  }
  stop.store(true);
  changer.join();
  EXPECT_GT(filled, 0) << "no file shrank while it was read: the walk met no change";
}

TEST_F(HostileInput, HundredThousandSmallFiles) {
  const std::string proj = projectPath();
  for (int folder = 0; folder < 100; ++folder) {
    std::string dir = joinPath(proj, "d" + std::to_string(folder));
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 1000; ++i) {
      std::string path = joinPath(dir, "f" + std::to_string(i));
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x\n", 2), 2);
      ::close(fd);
    }
  }
  TempFolder scratch;
  std::string archive;
  ASSERT_EQ(runIntoFile({kPack, proj}, scratch, "many.tgz", archive), 0);
  RunResult listed = capture({"tar", "-tzf", archive}, nullptr, "", 60s);
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> names = splitText(listed.out);
  EXPECT_EQ(names.size(), 100000u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 100000u);
}

// Past the 4 GiB that a 32-bit size would hold; sparse, so it costs no disk.
TEST_F(HostileInput, SparseFileOfSeveralGiB) {
  const std::string proj = projectPath();
  const std::uint64_t size = std::uint64_t{9} << 29;  // 4.5 GiB
  std::filesystem::create_directories(proj);
  std::string path = joinPath(proj, "sparse.bin");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  // Read back as it is produced, which halves the time this takes.
  Result<Pipe> made = makePipe();
  ASSERT_TRUE(made) << made.error();
  Pipe stream = std::move(*made);
  TempFolder scratch;
  const std::string listing = scratch.file("listing");
  UniqueFile listed(::open(listing.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  Child pack = Child::spawn({kPack, proj},
                            {Wire::Null, Wire::File, Wire::Inherit, kNoFile, stream.write.get()});
  Child reader = Child::spawn({"tar", "-tvzf", "-"}, {Wire::File, Wire::File, Wire::Inherit,
                                                      stream.read.get(), listed.get()});
  stream = Pipe{};
  EXPECT_EQ(pack.wait().code, 0);
  EXPECT_EQ(reader.wait().code, 0);
  std::string out = readFile(listing);
  EXPECT_TRUE(contains(out, " " + std::to_string(size) + " ")) << out;
  EXPECT_TRUE(contains(out, " sparse.bin\n")) << out;
}

struct HostileCase {
  std::string name;
  std::string localLink;  // a link to the outside folder that the user already has
  std::string refused;    // a line that names a refused entry; empty: none expected
};

// Each is merged: the run's own result.txt arrives, the hostile entries are
// refused or land harmlessly inside the folder, and a line names each refusal;
// what was refused stays on the host, and the run exits 74.
const std::vector<HostileCase> kHostileCases = {
    {"absolute", "", ": an absolute name\n"},
    {"dot-dot", "", "Refused ../escape.txt: a name holding \"..\"\n"},
    {"dot-dot-inside", "", "Refused sub/../../escape.txt: a name holding \"..\"\n"},
    {"link-out", "", "Refused link: "},
    {"relative-link-out", "", "Refused link: "},
    {"link-chain", "", "Refused a/b: "},
    {"link-replaced", "", "Refused victim.txt: "},
    {"hard-link-out", "", "Refused h: "},
    {"existing-link", "data", "Refused data/through.txt: "},
    {"existing-link", "d\nat\xff a\\", "Refused d\\x0aat\\xff a\\\\/through.txt: "},
    {"planted", "", "Refused hooks: "},
    {"not-utf8", "", "Refused \\xfe: "},
    {"link-dotdot", "", "Refused notes.txt: a link holding \"..\" after a name\n"},
};

// What the project's own .git, .venv and node_modules hold.
std::map<std::string, std::string> ownFolders(const std::string& proj) {
  std::map<std::string, std::string> entries;
  for (const char* own : {".git", ".venv", "sub/node_modules"}) {
    for (const auto& [path, state] : snapshotTree(joinPath(proj, own))) {
      entries[std::string(own) + "/" + path] = state;
    }
  }
  return entries;
}

// Each hostile archive, made on the host by a tar of its own: nothing outside
// the local folder and nothing in its .git, .venv or node_modules is created
// or changed, and the run's own result still arrives. The runs go on side by
// side; each has its own folders.
TEST(HostileHost, ResultArchivesCannotWriteOutsideTheLocalFolder) {
  HostileHostTar hostTar;
  struct Run {
    const HostileCase* hostile;
    std::unique_ptr<UserHome> user;
    std::unique_ptr<TempFolder> base;  // holds proj (the local folder) and outside
    std::map<std::string, std::string> outsideBefore, keptBefore;
    std::optional<CapturedRun> korvane;
  };
  std::vector<Run> runs;
  for (const HostileCase& c : kHostileCases) {
    Run run;
    run.hostile = &c;
    run.user = std::make_unique<UserHome>();
    run.base = std::make_unique<TempFolder>("korvane-hostile-");
    std::string proj = run.base->file("proj"), outside = run.base->file("outside");
    writeProject(
        proj, {{"main.py", "import os\nprint('ran')\nprint('dir', os.getcwd())\n"},
               {"hostile-case", c.name + "\n" + toHex(outside) + "\n" + toHex(c.localLink) + "\n"},
               {".git/HEAD", "ref: refs/heads/main\n"},
               {".venv/pyvenv.cfg", "home = /usr/bin\n"},
               {"sub/node_modules/m.js", "local\n"}});
    writeFile(joinPath(outside, "victim.txt"), "victim\n");
    if (!c.localLink.empty()) makeLink(outside, joinPath(proj, c.localLink));
    run.outsideBefore = snapshotTree(outside);
    run.keptBefore = ownFolders(proj);
    run.korvane.emplace(startKorvane({proj}, userEnv(*run.user)));
    runs.push_back(std::move(run));
  }
  for (Run& run : runs) {
    SCOPED_TRACE(run.hostile->name + " " + toHex(run.hostile->localLink));
    RunResult r = run.korvane->finish(120s);
    const std::string proj = run.base->file("proj");
    EXPECT_EQ(r.status, 74) << r.out;
    EXPECT_TRUE(contains(r.out, stepLine(5, "Results Merged ✓"))) << r.out;
    EXPECT_TRUE(contains(r.out, run.hostile->refused)) << r.out;
    const std::string runDir = printedValue(r.out, "dir");
    EXPECT_TRUE(contains(r.out, " stayed on the GPU host 127.0.0.1:" +
                                    std::to_string(sandbox().sshPort) + " in " + runDir + ": "))
        << r.out;
    ASSERT_TRUE(runDir.starts_with("/tmp/kv_")) << r.out;
    EXPECT_TRUE(contains(leftOnHost(runDir), runDir + "\n"));
    runOnHost("rm -rf " + runDir + "*");
    EXPECT_EQ(namesIn(run.base->path()), (std::vector<std::string>{"outside", "proj"}));
    EXPECT_EQ(snapshotTree(run.base->file("outside")), run.outsideBefore);
    EXPECT_EQ(ownFolders(proj), run.keptBefore);
    for (const char* planted : {"node_modules", "sub/.git", ".git/hooks"}) {
      EXPECT_FALSE(fileStatus(joinPath(proj, planted), false).ok()) << planted;
    }
    EXPECT_EQ(readFile(joinPath(proj, "result.txt")), "result\n");
    Result<FileInfo> main = fileStatus(joinPath(proj, "main.py"), false);
    EXPECT_TRUE(main && main->kind == EntryKind::Regular) << "main.py was replaced";
  }
}

}  // namespace

}  // namespace korvane
