#include "upload/workspace_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive_test_support.h"
#include "test_support.h"

namespace korvane {

using namespace archive_test;

namespace {

const char* const kReaders[] = {"tar", "bsdtar"};

// The archive of the file or folder at path, produced into a file.
std::string archiveOf(const std::string& path, unsigned workers = 2) {
  Result<CreatedFile> out = createUniqueFile(tempFolder(), "korvane-archive-", ".tgz");
  Result<FileInfo> status = fileStatus(path, true);
  if (!out || !status) {
    ADD_FAILURE() << path << ": " << errorOf(out) << errorOf(status);
    return "";
  }
  produceArchive(std::move(out->file), *status, absolutePath(path), workers);
  std::string bytes = readFile(out->path);
  EXPECT_TRUE(removeFile(out->path));
  return bytes;
}

// Runs a reader on the archive bytes with the given options ending in "f".
RunResult runReader(const std::string& reader, const std::string& options, const std::string& gz,
                    std::vector<std::string> extra = {}) {
  TempFolder scratch;
  std::string path = scratch.path() + "/in.tgz";
  writeFile(path, gz);
  std::vector<std::string> argv = {reader, options, path};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return capture(argv);
}

std::vector<std::string> membersOf(const std::string& reader, const std::string& gz) {
  RunResult listing = runReader(reader, "-tzf", gz);
  EXPECT_EQ(listing.status, 0) << reader;
  return splitText(listing.out);
}

void extractInto(const std::string& reader, const std::string& gz, const std::string& folder) {
  runProcess({"mkdir", "-p", folder}, Wiring{});
  EXPECT_EQ(runReader(reader, "-xzf", gz, {"-C", folder}).status, 0) << reader;
}

void setTimes(const std::string& path, std::int64_t sec, long nsec) {
  struct timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Opens the named pipe at path for writing if it is still there after a few
// seconds, which releases a reader that waits on it, and fails the test then.
class PipeReleaser {
 public:
  explicit PipeReleaser(std::string path)
      : path_(std::move(path)), thread_([this] {
          std::unique_lock<std::mutex> lock(mu_);
          if (done_.wait_for(lock, std::chrono::seconds(10), [&] { return stopped_; })) return;
          ADD_FAILURE() << "something waited on the named pipe " << path_;
          int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
          if (writer >= 0) ::close(writer);
        }) {}
  ~PipeReleaser() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::string path_;
  std::mutex mu_;
  std::condition_variable done_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

TEST(WorkspaceArchive, WalkOrderAndLeftOutPaths) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> members;
  } cases[] = {
      // Left out: a component below the target equal to a fixed name.
      {{".git/config", ".venv/bin/python", "node_modules/x/index.js", "src/app.py"},
       {"src/app.py"}},
      // A folder left with nothing below it goes up as a folder member.
      {{"lib/.git/HEAD", "a/b/node_modules/c.js", "pkg/.venv"}, {"a/b/", "lib/", "pkg/"}},
      // Kept: names that only hold one of them.
      {{".github/workflows/ci.yml", ".gitignore", ".gitattributes", "my.github.io/index.html",
        "node_modules_backup/x.js", "data.venv.csv", "empty/.gitkeep", "x.git/y"},
       {".gitattributes", ".github/workflows/ci.yml", ".gitignore", "data.venv.csv",
        "empty/.gitkeep", "my.github.io/index.html", "node_modules_backup/x.js", "x.git/y"}},
      {{"Node_Modules/lib.js", "lib/.VENV/x.py"}, {"Node_Modules/lib.js", "lib/.VENV/x.py"}},
      {{"b.txt", "b/c.txt", "a.txt"}, {"a.txt", "b/c.txt", "b.txt"}},
      {{"app.py", "README"}, {"README", "app.py"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    TempFolder scratch;
    std::string root = scratch.path() + "/proj";
    runProcess({"mkdir", root}, Wiring{});
    for (const std::string& file : c.files) writeFile(root + "/" + file, "content of " + file);
    std::string gz = archiveOf(root);
    for (const char* reader : kReaders) {
      EXPECT_EQ(membersOf(reader, gz), c.members) << reader << ", case with " << c.members.size();
    }
  }
}

// An empty target gives the bare end of an archive, an empty folder below it a
// folder member; a target that itself lies below a folder named .git is
// archived whole, as a single file there is.
TEST(WorkspaceArchive, EmptyArchivesAndTargetsUnderLeftOutFolders) {
  TempFolder scratch;
  std::string empty = scratch.path() + "/empty";
  runProcess({"mkdir", empty}, Wiring{});
  std::string project = scratch.path() + "/.git/demo";
  writeFile(project + "/main.py", "print('hi')\n", 0755);
  makeFolders(project + "/logs/empty");
  for (unsigned workers : {1u, 2u}) {
    EXPECT_EQ(gunzipMember(archiveOf(empty, workers)), std::string(1024, '\0'));
    for (const char* reader : kReaders) {
      EXPECT_EQ(membersOf(reader, archiveOf(project, workers)),
                (std::vector<std::string>{"logs/empty/", "main.py"}))
          << reader;
    }
  }
  std::string single = archiveOf(project + "/main.py");
  for (const char* reader : kReaders) {
    EXPECT_EQ(membersOf(reader, single), std::vector<std::string>{"main.py"}) << reader;
    RunResult content = runReader(reader, "-xOzf", single, {"main.py"});
    EXPECT_EQ(content.out, "print('hi')\n") << reader;
  }
  std::string tar = gunzipMember(single);
  EXPECT_EQ(tar.substr(100, 8), std::string("0000755\0", 8));
}

// What the readers unpack: the content, the nine permission bits and the
// modification time rounded to the second, for names of every shape.
TEST(WorkspaceArchive, ReadersRestoreContentModeAndTime) {
  std::string splittable =
      "experiments/vision/models/checkpoints/2024-06-01/run-with-a-rather-long-name/";
  splittable += "epoch-0042-validation-loss.pt";
  ASSERT_GT(splittable.size(), 100u);
  std::string prefixTooLong;
  while (prefixTooLong.size() < 260) prefixTooLong += "abcdefgh/";
  prefixTooLong += "f.py";
  struct Entry {
    std::string name;
    std::string content;
    mode_t mode;
    std::int64_t sec;
    long nsec;
    std::int64_t expectedTime;
  } entries[] = {
      {"run.sh", "#!/bin/sh\necho hi\n", 0755, 1700000000, 0, 1700000000},
      {"half.txt", "h", 0644, 1700000000, 500000000, 1700000001},
      {"under-half.txt", "u", 0644, 1700000000, 499999999, 1700000000},
      {"readonly.cfg", "r", 0444, 1600000000, 0, 1600000000},
      {"private.key", "k", 0600, 1600000000, 0, 1600000000},
      {"old.dat", "1969", 0644, -31536000, 0, -31536000},
      {"empty.txt", "", 0644, 1700000000, 0, 1700000000},
      {"data/blob.bin", noiseBytes(3 * kGzipBlockSize + 5), 0644, 1700000000, 0, 1700000000},
      {splittable, "split", 0644, 1700000000, 0, 1700000000},
      {std::string(150, 'n') + ".py", "one long component", 0644, 1700000000, 0, 1700000000},
      {prefixTooLong, "deep", 0644, 1700000000, 0, 1700000000},
      {"donn\xc3\xa9"
       "es/caf\xc3\xa9.py",
       "utf-8", 0644, 1700000000, 0, 1700000000},
      {"with space 'and' \"quotes\".txt", "q", 0644, 1700000000, 0, 1700000000},
      {"new\nline.txt", "n", 0644, 1700000000, 0, 1700000000},
  };
  TempFolder scratch;
  std::string root = scratch.path() + "/proj";
  for (const Entry& e : entries) {
    writeFile(root + "/" + e.name, e.content, e.mode);
    setTimes(root + "/" + e.name, e.sec, e.nsec);
  }
  std::string gz = archiveOf(root);
  for (const char* reader : kReaders) {
    std::string into = scratch.path() + "/" + reader;
    extractInto(reader, gz, into);
    for (const Entry& e : entries) {
      SCOPED_TRACE(std::string(reader) + ": " + e.name.substr(0, 40));
      std::string path = into + "/" + e.name;
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, e.mode);
      EXPECT_EQ(st.st_mtime, e.expectedTime);
      EXPECT_EQ(readFile(path), e.content);
    }
  }
}

// A name that is not UTF-8 travels byte for byte in its extended header; GNU
// tar, the reader on the host, restores it as it was.
TEST(WorkspaceArchive, NamesThatAreNotUtf8ReachGnuTarIntact) {
  TempFolder scratch;
  std::string name = "\xff\xfe-latin1-\xe9t\xe9.bin";
  writeFile(scratch.path() + "/proj/" + name, "bytes");
  std::string into = scratch.path() + "/out";
  extractInto("tar", archiveOf(scratch.path() + "/proj"), into);
  EXPECT_EQ(readFile(into + "/" + name), "bytes");
}

// Links become link members with their targets, relative to the link, of any
// length (PAX "linkpath" past 100 bytes), and are never followed; a link that points outside the
// workspace is left out; named pipes and sockets give nothing (and are never opened); a folder
// target that is a link is archived as the folder it points to.
TEST(WorkspaceArchive, LinksAndSpecialEntries) {
  TempFolder scratch;
  std::string root = scratch.path() + "/proj";
  writeFile(root + "/a.txt", "a");
  writeFile(root + "/sub/inner.txt", "inner");
  struct Link {
    const char* name;
    std::string target;
    std::string archived;  // empty: left out
  } links[] = {{"to-file", "a.txt", "a.txt"},
               {"to-folder", "sub", "sub"},
               {"dangling", "missing", "missing"},
               {"loop", "loop", "loop"},
               {"absolute", root + "/sub/inner.txt", "sub/inner.txt"},
               {"escape", "../../etc", ""},
               {"long-link", std::string(101, 't'), std::string(101, 't')},
               {"deep-link", std::string(60, 'd') + "/" + std::string(60, 'e'),
                std::string(60, 'd') + "/" + std::string(60, 'e')},
               {"accented-link", "caf\xc3\xa9", "caf\xc3\xa9"}};
  for (const Link& l : links)
    ASSERT_EQ(::symlink(l.target.c_str(), (root + "/" + l.name).c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string sockPath = root + "/sock";
  std::strncpy(address.sun_path, sockPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  std::string gz = archiveOf(root);
  std::vector<std::string> expected = {"a.txt",     "absolute",  "accented-link", "dangling",
                                       "deep-link", "long-link", "loop",          "sub/inner.txt",
                                       "to-file",   "to-folder"};
  for (const char* reader : kReaders) {
    EXPECT_EQ(membersOf(reader, gz), expected) << reader;
    std::string into = scratch.path() + "/" + reader;
    extractInto(reader, gz, into);
    for (const Link& l : links) {
      if (l.archived.empty()) continue;
      EXPECT_EQ(readLinkTarget(into + "/" + l.name).value_or("<none>"), l.archived) << reader;
    }
  }
  ASSERT_EQ(::symlink(root.c_str(), (scratch.path() + "/proj-link").c_str()), 0);
  EXPECT_EQ(gunzipMember(archiveOf(scratch.path() + "/proj-link")), gunzipMember(gz));
  ::close(sock);
}

// Files and folders that cannot be read are passed over; run through the tool
// as an unprivileged user, since root reads everything.
TEST(WorkspaceArchive, UnreadableEntriesArePassedOver) {
  TempFolder scratch;
  ::chmod(scratch.path().c_str(), 0755);
  std::string root = scratch.path() + "/proj";
  writeFile(root + "/ok.txt", "ok");
  writeFile(root + "/secret.txt", "secret", 0);
  writeFile(root + "/locked/inner.txt", "inner");
  ::chmod((root + "/locked").c_str(), 0);
  std::vector<std::string> argv = {KORVANE_BINARY_DIR "/korvane-pack", root};
  if (::getuid() == 0) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  }
  RunResult packed = capture(argv);
  ASSERT_EQ(packed.status, 0);
  for (const char* reader : kReaders) {
    EXPECT_EQ(membersOf(reader, packed.out), std::vector<std::string>{"ok.txt"}) << reader;
  }
  ::chmod((root + "/locked").c_str(), 0755);
}

TEST(WorkspaceArchive, PackToolWritesTheSameArchive) {
  TempFolder scratch;
  writeFile(scratch.path() + "/proj/src/model.py", "import torch\n");
  writeFile(scratch.path() + "/proj/train.py", "train()\n", 0755);
  const std::string pack = KORVANE_BINARY_DIR "/korvane-pack";
  for (const std::string& target : {scratch.path() + "/proj", scratch.path() + "/proj/train.py"}) {
    RunResult packed = capture({pack, target});
    EXPECT_EQ(packed.status, 0);
    EXPECT_EQ(gunzipMember(packed.out), gunzipMember(archiveOf(target))) << target;
  }
  std::string folder = scratch.path() + "/proj";
  RunResult threeWorkers = capture({pack, "--workers", "3", folder});
  EXPECT_EQ(threeWorkers.status, 0);
  EXPECT_EQ(gunzipMember(threeWorkers.out), gunzipMember(archiveOf(folder)));
  EXPECT_EQ(capture({pack}).status, 1);
  EXPECT_EQ(capture({pack, scratch.path() + "/missing"}).status, 1);
  for (const char* workers : {"0", "x", "3x", ""}) {
    EXPECT_EQ(capture({pack, "--workers", workers, folder}).status, 1) << workers;
  }
  EXPECT_EQ(capture({pack, "--workers", folder}).status, 1);
}

// The producer stops as soon as the reader has gone, and closes its end.
TEST(WorkspaceArchive, ReaderLeavingStopsTheProducer) {
  ignoreBrokenPipes();
  TempFolder scratch;
  for (int i = 0; i < 4; ++i)
    writeFile(scratch.path() + "/" + std::to_string(i), noiseBytes(2 << 20));
  FileInfo status = *fileStatus(scratch.path(), true);
  for (unsigned workers : {1u, 2u}) {
    // Counted, the stream passes a copying task of its own, which has to pass
    // the reader's leaving on.
    for (bool metered : {false, true}) {
      Result<Pipe> made = makePipe();
      ASSERT_TRUE(made) << made.error();
      Pipe pipe = std::move(*made);
      NativeFile writeEnd = pipe.write.get();
      TransferMeter meter;
      ArchiveOptions options;
      options.workers = workers;
      if (metered) options.meter = &meter;
      auto done = std::async(std::launch::async, [&] {
        produceArchive(std::move(pipe.write), status, scratch.path(), options);
      });
      char some[4096];
      ASSERT_GT(readSome(pipe.read.get(), some, sizeof some), 0);
      pipe.read.reset();
      ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << workers;
      EXPECT_EQ(::fcntl(static_cast<int>(writeEnd), F_GETFD), -1) << "write end left open";
    }
  }
}

// The parallel compressor changes nothing in what the archive holds.
TEST(WorkspaceArchive, ParallelAndSingleStreamsHoldTheSameTar) {
  TempFolder scratch;
  writeFile(scratch.path() + "/one-empty/empty.txt", "");
  for (int i = 0; i < 300; ++i) {
    writeFile(scratch.path() + "/many/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".py",
              "value = " + std::to_string(i * i) + "\n");
  }
  runProcess({"mkdir", scratch.path() + "/empty"}, Wiring{});
  for (const char* folder : {"empty", "one-empty", "many"}) {
    std::string single = archiveOf(scratch.path() + "/" + folder, 1);
    std::string parallel = archiveOf(scratch.path() + "/" + folder, 2);
    EXPECT_EQ(gunzipMember(parallel), gunzipMember(single)) << folder;
    EXPECT_TRUE(gzipAccepts(parallel)) << folder;
  }
}

// An entry that changes between the walk's look at it and its opening gives
// no member, and what took its place is never read: not the file a link put
// there points to, not a named pipe (which would wait for a writer forever),
// not another file renamed over it.
TEST(WorkspaceArchive, EntriesSwappedAfterTheWalkAreLeftOut) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& outside)> swap;
  } cases[] = {
      {"a link to a file outside",
       [](const std::string& path, const std::string& outside) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
       }},
      {"a named pipe",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
       }},
      {"another file renamed over it",
       [](const std::string& path, const std::string& outside) {
         ASSERT_EQ(::rename(outside.c_str(), path.c_str()), 0);
       }},
  };
  struct HookReset {
    ~HookReset() { beforeOpeningWalkedFile = nullptr; }
  } hookReset;
  for (const Case& c : cases) {
    for (unsigned workers : {1u, 2u}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(workers) + " workers");
      TempFolder scratch;
      std::string root = scratch.path() + "/proj";
      std::string outside = scratch.path() + "/secret.txt";
      for (const char* name : {"a.txt", "b.txt", "c.txt"}) writeFile(root + "/" + name, name);
      writeFile(outside, "secret");
      beforeOpeningWalkedFile = [&](const std::string& path) {
        if (baseName(path) == "b.txt") c.swap(path, outside);
      };
      std::string gz;
      {
        PipeReleaser releaser(root + "/b.txt");
        gz = archiveOf(root, workers);
      }
      beforeOpeningWalkedFile = nullptr;
      for (const char* reader : kReaders) {
        EXPECT_EQ(membersOf(reader, gz), (std::vector<std::string>{"a.txt", "c.txt"})) << reader;
      }
      EXPECT_EQ(gunzipMember(gz).find("secret"), std::string::npos);
    }
  }
}

// With a meter, the archive is the same, every byte written is counted, and
// the share reaches exactly the content of the files sent: ignored ones and
// the content of links count for nothing.
TEST(WorkspaceArchive, MeterCountsWhatIsSent) {
  TempFolder scratch;
  std::string root = scratch.path() + "/proj";
  writeFile(root + "/data/big.bin", noiseBytes(3 * kGzipBlockSize + 7));
  writeFile(root + "/src/a.py", std::string(5000, 'a'));
  writeFile(root + "/checkpoints/e1.pt", noiseBytes(100000));
  writeFile(root + "/.venv/lib.py", "left out");
  ASSERT_EQ(::symlink("src/a.py", (root + "/link").c_str()), 0);
  FileInfo status = *fileStatus(root, true);
  ArchiveOptions options;
  options.ignore = parseIgnoreRules("checkpoints/\n");
  for (unsigned workers : {1u, 2u}) {
    TransferMeter meter;
    options.meter = &meter;
    options.workers = workers;
    Result<CreatedFile> out = createUniqueFile(scratch.path(), "metered-", ".tgz");
    ASSERT_TRUE(out) << out.error();
    produceArchive(std::move(out->file), status, root, options);
    std::string gz = readFile(out->path);
    EXPECT_EQ(meter.moved, gz.size()) << workers;
    EXPECT_EQ(meter.total, 3 * kGzipBlockSize + 7 + 5000) << workers;
    EXPECT_EQ(meter.done, meter.total) << workers;
    EXPECT_EQ(membersOf("tar", gz), (std::vector<std::string>{"data/big.bin", "link", "src/a.py"}));
    ArchiveOptions unmetered;
    unmetered.ignore = options.ignore;
    unmetered.workers = workers;
    Result<CreatedFile> plain = createUniqueFile(scratch.path(), "plain-", ".tgz");
    ASSERT_TRUE(plain) << plain.error();
    produceArchive(std::move(plain->file), status, root, unmetered);
    EXPECT_EQ(gunzipMember(readFile(plain->path)), gunzipMember(gz)) << workers;
  }
}

}  // namespace korvane
