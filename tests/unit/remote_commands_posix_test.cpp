// The host's side of the commands, run by this machine's POSIX shell and
// python3 in a temporary folder, what they print read as the run follower
// reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "archive/gzip_stream.h"
#include "archive/tar_reader.h"
#include "archive_test_support.h"
#include "base/text.h"
#include "base/utf8.h"
#include "host/remote_commands.h"
#include "host/run_follower.h"
#include "test_support.h"

namespace korvane {

namespace {

using namespace std::chrono_literals;

// What a follower's session printed, read as frames.
struct Followed {
  std::string out, err;
  std::string both;  // both outputs as one terminal would show them, in the frames' order
  std::vector<std::string> payloads;  // of the output and errors frames, in order
  std::optional<int> status;
  bool lost = false;
  bool taken = false;
  std::optional<std::string> results;  // the archive after the results frame
  bool fetched = false;
  std::string broken;  // why the frames could not be read
};

// The gzip member that bytes begin with, up to its end.
std::string memberAtTheStart(const std::string& bytes) {
  bool given = false;
  GzipReader gzip([&]() -> Result<std::string_view> {
    return std::exchange(given, true) ? std::string_view() : std::string_view(bytes);
  });
  char buffer[65536];
  for (;;) {
    Result<std::size_t> got = gzip.read(buffer, sizeof buffer);
    if (!got || *got == 0) break;
  }
  return gzip.ended() ? bytes.substr(0, bytes.size() - gzip.rest().size()) : bytes;
}

Followed frames(const std::string& bytes) {
  Followed f;
  FrameParser parser;
  std::vector<Frame> all;
  for (std::string next = bytes; !next.empty();) {
    Result<std::vector<Frame>> read = parser.feed(next);
    next.clear();
    if (!read) f.broken = read.error();
    if (!read || read->empty()) break;
    all.insert(all.end(), read->begin(), read->end());
    if (all.back().kind == kFrameResults) {
      next = parser.takeRest();
      f.results = memberAtTheStart(next);
      next.erase(0, f.results->size());
    }
  }
  for (const Frame& frame : all) {
    if (frame.kind == kFrameOutput || frame.kind == kFrameErrors) {
      (frame.kind == kFrameOutput ? f.out : f.err) += frame.payload;
      f.both += frame.payload;
      f.payloads.push_back(frame.payload);
    }
    if (frame.kind == kFrameStatus) f.status = std::stoi(frame.payload);
    if (frame.kind == kFrameLost) f.lost = true;
    if (frame.kind == kFrameTaken) f.taken = true;
    if (frame.kind == kFrameFetched) f.fetched = true;
  }
  return f;
}

bool alive(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto end = stat.rfind(')');
  return end != std::string::npos && stat.size() > end + 2 && stat[end + 2] != 'Z';
}

int number(const std::string& text) {
  return text.empty() ? 0 : std::stoi(text);
}

// Each entry of a result archive that is not a folder, by name: a file's
// content, or "-> " and a link's target; and the modes of the files.
struct Archived {
  std::map<std::string, std::string> entries;
  std::map<std::string, std::uint32_t> modes;
  std::string broken;  // why the archive could not be read
};

Archived readArchive(const std::string& bytes) {
  Archived read;
  TempFolder scratch;
  UniqueFile file = archive_test::openBytes(scratch, bytes);
  TarReader archive(file.get());
  for (;;) {
    Result<std::optional<TarEntry>> entry = archive.next();
    if (!entry) return read.broken = entry.error(), read;
    if (!*entry) return read;
    if ((*entry)->type == TarEntryType::Symlink)
      read.entries[(*entry)->name] = "-> " + (*entry)->linkTarget;
    if ((*entry)->type != TarEntryType::Regular) continue;
    read.modes[(*entry)->name] = (*entry)->mode;
    std::string& content = read.entries[(*entry)->name];
    char buffer[65536];
    for (;;) {
      Result<std::size_t> got = archive.read(buffer, sizeof buffer);
      if (!got) return read.broken = got.error(), read;
      if (*got == 0) break;
      content.append(buffer, *got);
    }
  }
}

// A run folder as the upload leaves it, in a folder of its own, and the
// sessions a run opens on the host, run here by sh.
class HostRun : public ::testing::Test {
 protected:
  TempFolder base_;
  const std::string dir_ = base_.file("kv_1_ab");
  std::vector<std::string> env_ = scrubbedEnvironment();

  HostRun() {
    env_.push_back("HOME=" + base_.file("home"));
    fresh();
  }
  // The run folder as a new upload leaves it, nothing of an earlier run left.
  void fresh() {
    ASSERT_EQ(capture(sh(removeCommand(dir_))).status, 0);
    makeFolders(dir_);
    writeFile(runStampFile(dir_), "");
  }
  ~HostRun() override {
    // Whatever a failed check left running goes with the test.
    const std::string pid = readFile(runFile(dir_, RunFile::Pid));
    if (!pid.empty()) ::killpg(number(pid), SIGKILL);
  }

  std::vector<std::string> sh(const std::string& command) const { return {"sh", "-c", command}; }
  // A live sync's archive, read; a test failure when it is not whole.
  Archived sync(int number, int acked, std::chrono::milliseconds quiet) {
    RunResult synced = capture(sh(syncCommand(dir_, number, acked, quiet)), &env_, "", 60s);
    EXPECT_EQ(synced.status, 0) << synced.err;
    EXPECT_TRUE(archive_test::gzipAccepts(synced.out));
    Archived read = readArchive(synced.out);
    EXPECT_EQ(read.broken, "");
    return read;
  }
  std::string start(const std::string& entry) const {
    return startAndFollowCommand(dir_, runWrapper(dir_, entry), 0, claimingFollower("a"));
  }
  // Starts entry and follows it to its end, as the first session does.
  Followed run(const std::string& entry) {
    RunResult r = capture(sh(start(entry)), &env_, "", 60s);
    EXPECT_EQ(r.status, 1) << r.err;  // no word came: nothing removed
    return frames(r.out);
  }
  // The run's first session while it goes on: started once its output has
  // shown the word.
  CapturedRun begin(const std::string& entry, const std::string& word) {
    CapturedRun session(sh(start(entry)), &env_);
    EXPECT_TRUE(session.waitForOutput(word, 20s)) << session.soFar().out << session.soFar().err;
    return session;
  }
  RunResult stop(std::chrono::seconds grace) const {
    return capture(sh(stopRunCommand(dir_, grace)), &env_, "", 60s);
  }
  int programPid() const { return number(readFile(runFile(dir_, RunFile::Pid))); }
  std::string inRun(const std::string& name) const { return readFile(dir_ + "/" + name); }
};

TEST_F(HostRun, EndsWithTheProgramsStatusBothStreamsApartAndWhole) {
  const struct {
    std::string entry;
    std::string out, err;
    int status;
  } cases[] = {
      {"for i in 1 2 3; do echo out $i; echo err $i >&2; done\n"
       "printf 'err without end' >&2; printf 'out without end'",
       "out 1\nout 2\nout 3\nout without end", "err 1\nerr 2\nerr 3\nerr without end", 0},
      // Bytes pass as they are: no line ends made CR LF, nothing echoed.
      {"printf 'a\\r\\nb\\nc\\tü' && exit 3", "a\r\nb\nc\tü", "", 3},
      {"echo before; kill -TERM $$", "before\n", "", 128 + SIGTERM},
      // The common way of stopping a program's workers also ends the shells
      // that once wrote the status: the supervisor is not among them.
      {"python3 -c 'import os, signal; print(\"workers\", flush=True); os.killpg(0, "
       "signal.SIGTERM)'",
       "workers\n", "", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    fresh();
    Followed f = run(c.entry);
    EXPECT_EQ(f.broken, "");
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.err, c.err);
    EXPECT_EQ(f.status, c.status);
    EXPECT_FALSE(f.lost);
  }
  // Nothing of the run stays beside its folder once it is removed.
  ASSERT_EQ(capture(sh(removeCommand(dir_))).status, 0);
  EXPECT_TRUE(std::filesystem::is_empty(base_.path()));
}

// Programs that write through a block-buffered stdout when it is a file (a
// python3 started without -u, C's stdio) write each line as it comes on a
// terminal, which the program gets: the first line shows while the program
// still waits for the file that the test makes once it has seen it.
TEST_F(HostRun, OutputIsLiveFromAProgramThatBuffersWhatGoesToAFile) {
  const std::string waits =
      "import os, sys, time\n"
      "print(\"first\", file=getattr(sys, sys.argv[1]))\n"
      "for _ in range(600):\n"
      "    if os.path.exists(\"go\"): break\n"
      "    time.sleep(0.05)\n"
      "print(\"second\")";
  for (const char* stream : {"stdout", "stderr"}) {
    SCOPED_TRACE(stream);
    fresh();
    CapturedRun session(sh(start("python3 -c " + shellQuote(waits) + " " + stream)), &env_);
    // The line may come in two records ("first", then its line feed): what
    // counts is what the frames carry.
    EXPECT_TRUE(session.waitUntil(
        [](const RunResult& r) { return contains(frames(r.out).both, "first\n"); }, 20s))
        << session.soFar().out;
    writeFile(dir_ + "/go", "");
    RunResult r = session.finish(20s);
    Followed f = frames(r.out);
    EXPECT_EQ(f.status, 0) << r.out;
    EXPECT_EQ(f.out, stream == std::string("stdout") ? "first\nsecond\n" : "second\n");
  }
}

// Stopped as a terminal's Ctrl-C does: a program that handles SIGINT finishes
// its work; one that ignores it gets SIGTERM after the grace; one that
// ignores both, SIGKILL two seconds later.
TEST_F(HostRun, StopsWithSigintThenAfterTheGraceSigtermThenSigkill) {
  const std::string handler =
      "exec python3 -c 'import signal, sys, time\n"
      "def got(n, _): open(\"signals\", \"a\").write(signal.Signals(n).name + \"\\n\")\n"
      "for s in sys.argv[1:]: signal.signal(signal.Signals[s], got)\n"
      "print(\"ready\", flush=True)\n"
      "try:\n"
      " while True: time.sleep(0.05)\n"
      "except KeyboardInterrupt:\n"
      " open(\"checkpoint\", \"w\").write(\"saved\")\n"
      " sys.exit(4)\n"
      "finally:\n"
      " open(\"finally\", \"w\").write(\"ran\")' ";
  const struct {
    std::string handled;  // the signals the program handles (and goes on)
    std::string signals;  // those it saw
    std::string checkpoint;
    std::string end;
    std::chrono::milliseconds least, most;  // how long the stop took
  } cases[] = {
      // The grace is 2 s, and SIGKILL comes 2 s after SIGTERM.
      {"", "", "saved", "exit 4\n", 0ms, 1800ms},
      {"SIGINT", "SIGINT\n", "", "signal 15\n", 2000ms, 3800ms},
      {"SIGINT SIGTERM", "SIGINT\nSIGTERM\n", "", "signal 9\n", 4000ms, 5800ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handled);
    fresh();
    CapturedRun session = begin(handler + c.handled, "ready");
    auto asked = std::chrono::steady_clock::now();
    RunResult stopped = stop(2s);
    auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_GE(took, c.least);
    EXPECT_LE(took, c.most);
    EXPECT_EQ(inRun("signals"), c.signals);
    EXPECT_EQ(inRun("checkpoint"), c.checkpoint);
    EXPECT_EQ(inRun("finally"), c.checkpoint.empty() ? "" : "ran");
    // The stop ended the session's follower too.
    session.finish(20s);
    EXPECT_EQ(readFile(runFile(dir_, RunFile::End)), c.end);
    EXPECT_FALSE(alive(programPid()));
  }
}

// korvane's words on the session's own input while it follows: the stop
// word stops the run as the stop command does, the program's output during
// its grace still coming, then its status and results on the same session,
// which then removes on the removal word; the kill word kills at once and
// ends the session after the status, the results left on the host; any other
// line stops nothing, and is the word after the results (so nothing is
// removed).
TEST_F(HostRun, StopAndKillWordsOnTheSessionStopTheRunItFollows) {
  const std::string saves =
      "exec python3 -c 'import sys, time\n"
      "print(\"ready\", flush=True)\n"
      "try:\n"
      " while True: time.sleep(0.05)\n"
      "except KeyboardInterrupt:\n"
      " print(\"saving\", flush=True)\n"
      " time.sleep(0.3)\n"
      " open(\"checkpoint\", \"w\").write(\"saved\")\n"
      " sys.exit(4)'";
  const std::string ignoresInt = "trap '' INT; echo ready; sleep 30 & wait";
  const struct {
    std::string name;
    std::string entry;
    std::string words;  // after "ready", before the removal word
    std::string out;    // what the session showed
    int status;
    bool results;                           // sent
    bool removed;                           // on the word after them
    std::chrono::milliseconds least, most;  // from the words to the session's end
  } cases[] = {
      // The grace is 3 s.
      {"stop", saves, "stop\n", "ready\nsaving\n", 4, true, true, 0ms, 2700ms},
      {"stop, SIGTERM after the grace", ignoresInt, "stop\n", "ready\n", 128 + SIGTERM, true, true,
       3000ms, 6000ms},
      {"kill during the grace", ignoresInt, "stop\nkill\n", "ready\n", 128 + SIGKILL, false, false,
       0ms, 2700ms},
      {"garbage, then the stop", saves, "hello\nstopp\n\nstop\n", "ready\nsaving\n", 4, true, false,
       0ms, 2700ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::string input = base_.file("input");
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    const std::string command =
        startAndFollowCommand(dir_, runWrapper(dir_, c.entry), 0, claimingFollower("a"), 3s);
    CapturedRun session({"sh", "-c", "exec sh -c \"$1\" < \"$2\"", "sh", command, input}, &env_);
    const int words = ::open(input.c_str(), O_WRONLY);
    ASSERT_GE(words, 0);
    ASSERT_TRUE(session.waitForOutput("ready", 20s)) << session.soFar().err;
    auto said = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(words, c.words.data(), c.words.size()), static_cast<ssize_t>(c.words.size()));
    if (c.results) {
      ASSERT_TRUE(session.waitForOutput(std::string(1, kFrameFetched) + "0\n", 20s))
          << session.soFar().out;
      ASSERT_EQ(::write(words, "rm\n", 3), 3);
    }
    ::close(words);
    RunResult r = session.finish(20s);
    auto took = std::chrono::steady_clock::now() - said;
    ::unlink(input.c_str());
    Followed f = frames(r.out);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.fetched, c.results);
    EXPECT_EQ(r.status == 0, c.removed) << r.err;
    EXPECT_EQ(std::filesystem::exists(dir_), !c.removed);
    EXPECT_GE(took, c.least);
    EXPECT_LE(took, c.most);
    if (!c.results) {
      EXPECT_FALSE(alive(programPid()));
    }
  }
}

// Helpers that the program left running, in its process group, in another
// group of its session or in a session of their own, are stopped before its
// end is written.
TEST_F(HostRun, NothingOfTheProgramOutlivesIt) {
  Followed f =
      run("sleep 300 & echo $! > helper; setsid sleep 301 & echo $! > daemon; set -m; sleep 302 & "
          "echo $! > other");
  EXPECT_EQ(f.status, 0);
  for (const char* name : {"helper", "daemon", "other"}) {
    const int pid = number(inRun(name));
    ASSERT_GT(pid, 1) << name;
    EXPECT_FALSE(alive(pid)) << name;
  }
}

// A session after the first never starts the program again, whatever of the
// run's files a cleaner of old files has removed since.
TEST_F(HostRun, ARunStartsOnceWhateverWasRemovedBesideIt) {
  EXPECT_EQ(run("echo ran >> count").status, 0);
  std::filesystem::remove(runFile(dir_, RunFile::Pid));
  std::filesystem::remove(runFile(dir_, RunFile::Lock));
  Followed again = run("echo ran >> count");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(inRun("count"), "ran\n");
  // A reconnection only follows: with the outputs gone it says the run is lost.
  std::filesystem::remove(runOutputFile(dir_));
  RunResult follow = capture(sh(followCommand(dir_, 0, "a")), &env_, "", 20s);
  EXPECT_TRUE(frames(follow.out).lost) << follow.out;
  EXPECT_EQ(inRun("count"), "ran\n");
}

// One korvane follows a run at a time. A korvane's own session made again
// stops the follower left from its lost connection, without a word; another
// korvane's first session claims the run: the follower before sends the
// taken frame and ends, and the first korvane's sessions made again send
// only that frame from then on.
TEST_F(HostRun, OneKorvaneFollowsARunAtATime) {
  CapturedRun first = begin("echo started; sleep 300", "started");  // korvane a's
  CapturedRun again(sh(followCommand(dir_, 0, "a")), &env_);
  ASSERT_TRUE(again.waitForOutput("started", 20s)) << again.soFar().err;
  RunResult left = first.finish(20s);
  EXPECT_EQ(left.status, 128 + SIGKILL);
  EXPECT_FALSE(frames(left.out).taken);

  CapturedRun other(sh(followCommand(dir_, 0, claimingFollower("b"))), &env_);
  ASSERT_TRUE(other.waitForOutput("started", 20s)) << other.soFar().err;
  RunResult told = again.finish(20s);
  EXPECT_EQ(told.status, 0) << told.err;
  Followed f = frames(told.out);
  EXPECT_TRUE(f.taken) << told.out;
  EXPECT_EQ(f.out, "started\n");
  RunResult late = capture(sh(followCommand(dir_, outputRecordSize(8), "a")), &env_, "", 20s);
  EXPECT_EQ(late.out, std::string(1, kFrameTaken) + "0\n");
  EXPECT_TRUE(alive(number(readFile(runFile(dir_, RunFile::Follower)))));

  EXPECT_EQ(stop(1s).status, 0);
  EXPECT_FALSE(frames(other.finish(20s).out).taken);
}

// The supervisor killed (as by the OOM killer, or a host that rebooted and
// kept /tmp): the follower says so within seconds, and the stop ends what it
// left of the program.
TEST_F(HostRun, ARunWhoseSupervisorWentEndsLostAndNeverHangs) {
  CapturedRun session = begin("echo started; sleep 300", "started");
  const int program = programPid();
  ASSERT_GT(program, 1);
  std::string stat = readFile("/proc/" + std::to_string(program) + "/stat");
  const int supervisor = number(stat.substr(stat.rfind(')') + 4));
  ASSERT_GT(supervisor, 1);
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  auto killed = std::chrono::steady_clock::now();
  RunResult r = session.finish(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 3s);
  Followed f = frames(r.out);
  EXPECT_TRUE(f.lost) << r.out;
  EXPECT_EQ(f.out, "started\n");
  EXPECT_EQ(stop(1s).status, 0);
  EXPECT_FALSE(alive(program));
}

// The probe of the list of runs tells each state apart by its exit status,
// and changes nothing: a run is running while its supervisor lives, finished
// once the end is written, lost when the supervisor went without one, gone
// once its files are removed.
TEST_F(HostRun, TheProbeTellsHowTheRunStands) {
  auto probe = [&] { return probedRun(capture(sh(probeRunCommand(dir_)), &env_, "", 20s).status); };
  EXPECT_EQ(probe(), ProbedRun::Lost);  // unpacked, never started
  CapturedRun session = begin("echo started; sleep 300", "started");
  EXPECT_EQ(probe(), ProbedRun::Running);
  EXPECT_EQ(stop(1s).status, 0);
  static_cast<void>(session.finish(20s));
  EXPECT_EQ(probe(), ProbedRun::Finished);
  EXPECT_TRUE(std::filesystem::exists(runFile(dir_, RunFile::End)));
  ASSERT_EQ(capture(sh(removeCommand(dir_))).status, 0);
  EXPECT_EQ(probe(), ProbedRun::Gone);
  EXPECT_EQ(probedRun(kSshFailed), std::nullopt);
}

// Lines written alternately to the standard output and error come in the
// order written, each on its own stream: both go into one file, each read of
// either a record, and the follower sends the records in the file's order.
TEST_F(HostRun, LinesWrittenAlternatelyToBothOutputsComeInTheirOrder) {
  // The pause lets each line be read before the next is written, as any
  // program that does some work between its lines does.
  Followed f =
      run("python3 -c 'import sys, time\n"
          "for i in range(20):\n"
          " for s in (sys.stderr, sys.stdout):\n"
          "  print(\"line\", i, file=s, flush=True); time.sleep(0.02)'");
  std::string expected, out, err;
  for (int i = 0; i < 20; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    expected += line + line;
    out += line;
    err += line;
  }
  EXPECT_EQ(f.both, expected);
  EXPECT_EQ(f.out, out);
  EXPECT_EQ(f.err, err);
  EXPECT_EQ(f.status, 0);
}

// A record ends at a character's end, however the terminal's reads cut the
// program's bytes; a character the program left unfinished comes as it is
// once the run has ended.
TEST_F(HostRun, RecordsKeepCharactersWhole) {
  std::string text = "a";
  for (int i = 0; i < 40000; ++i) text += i % 7 ? "é" : "€";
  Followed f =
      run("python3 -c 'import sys\n"
          "text = \"a\" + \"\".join(\"é\" if i % 7 else \"€\" for i in range(40000))\n"
          "sys.stdout.buffer.write(text.encode() + b\"b\\xe2\\x82\")'");
  EXPECT_EQ(f.out, text + "b\xe2\x82");
  ASSERT_GT(f.payloads.size(), 1u);
  for (std::size_t i = 0; i + 1 < f.payloads.size(); ++i) {
    const std::string& payload = f.payloads[i];
    char32_t cp = 0;
    for (std::size_t at = 0, n = 0; at < payload.size(); at += n) {
      n = decodeUtf8(std::string_view(payload).substr(at), cp);
      ASSERT_GT(n, 0u) << "record " << i << " cut a character at byte " << at;
    }
  }
}

// A session resumes at the record it is told, and a record still being
// written is held back until it is whole.
TEST_F(HostRun, TheFollowerResumesAtARecordAndHoldsBackOneBeingWritten) {
  const std::string first = "o4\none\n", second = "e5\nerr 1", third = "o4\ntwo\n";
  ASSERT_EQ(outputRecordSize(4), first.size());
  writeFile(runOutputFile(dir_), first + second + third);
  writeFile(runFile(dir_, RunFile::End), "exit 0\n");
  Followed f = frames(capture(sh(followCommand(dir_, first.size(), "a")), &env_, "", 20s).out);
  EXPECT_EQ(f.payloads, (std::vector<std::string>{"err 1", "two\n"}));
  EXPECT_EQ(f.status, 0);

  fresh();
  writeFile(runOutputFile(dir_), first + "e5\nerr");
  // A run whose supervisor holds its lock goes on.
  CapturedRun holder({"python3", "-c",
                      "import fcntl, sys, time\n"
                      "f = open(sys.argv[1], 'w'); fcntl.flock(f, fcntl.LOCK_EX)\n"
                      "print('locked', flush=True); time.sleep(30)",
                      runFile(dir_, RunFile::Lock)},
                     &env_);
  ASSERT_TRUE(holder.waitForOutput("locked", 20s));
  CapturedRun session(sh(followCommand(dir_, 0, "a")), &env_);
  ASSERT_TRUE(session.waitForOutput("one\n", 20s)) << session.soFar().out;
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(contains(session.soFar().out, "err")) << session.soFar().out;
  std::ofstream(runOutputFile(dir_), std::ios::app | std::ios::binary) << " 1" << third;
  writeFile(runFile(dir_, RunFile::End), "exit 3\n");
  f = frames(session.finish(20s).out);
  EXPECT_EQ(f.payloads, (std::vector<std::string>{"one\n", "err 1", "two\n"}));
  EXPECT_EQ(f.status, 3);
  ::kill(static_cast<pid_t>(holder.pid()), SIGKILL);
  holder.finish(20s);
}

// The hook gets the entry command as its one argument, as it stands,
// whatever words it holds.
TEST_F(HostRun, TheHookGetsTheEntryCommandAsOneWord) {
  writeFile(base_.file("home/.korvane/scheduler.py"),
            "import sys\nprint(len(sys.argv) - 1, sys.argv[1], end='')\n");
  const std::string entry =
      "python3 -u 'my \"$run'\\''s\".py' \"$HOME\" `id` $(y) \\; '&' \"|\" '#' * ~";
  Followed f = run(entry);
  EXPECT_EQ(f.out, "1 " + entry);
  EXPECT_EQ(f.status, 0);
}

// The fetch sends what the run wrote after the stamp, and not what the upload
// left (but for its name in the list of what is there), as one gzip member
// that gzip accepts and this program's reader reads whole: text deflated,
// noise stored at little more than its size.
TEST_F(HostRun, TheFetchSendsWhatTheRunChangedAsOneMemberTheReaderTakes) {
  writeFile(dir_ + "/uploaded.txt", "as the upload left it");
  std::this_thread::sleep_for(50ms);
  writeFile(runStampFile(dir_), "");
  std::string text;
  for (int i = 0; text.size() < 700'000; ++i) {
    text += "step " + std::to_string(i) + ": loss " + std::to_string(1.0 / (i + 1)) + "\n";
  }
  const std::map<std::string, std::string> written = {
      {"./out/train.log", text},
      {"./out/model.bin", noiseBytes(1'500'000, 5)},
      {"./out/empty", ""},
  };
  for (const auto& [name, content] : written) writeFile(dir_ + "/" + name.substr(2), content);

  RunResult fetched = capture(sh(fetchCommand(dir_)), &env_, "", 60s);
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_TRUE(archive_test::gzipAccepts(fetched.out));
  EXPECT_LT(fetched.out.size(), 1'500'000 + 1'500'000 / 500 + text.size() / 3);

  Archived archived = readArchive(fetched.out);
  ASSERT_EQ(archived.broken, "");
  std::map<std::string, std::string>& read = archived.entries;
  // Last, the list of what is in the folder.
  ASSERT_EQ(read.count(presentListName(dir_)), 1u);
  EXPECT_TRUE(contains(read[presentListName(dir_)], std::string("./uploaded.txt\0", 15)));
  read.erase(presentListName(dir_));
  EXPECT_EQ(read, written);
}

// A file that changed while tar read it (its status 1) leaves a whole
// archive; a fatal error does not.
TEST_F(HostRun, AFetchWhoseTarSawAFileChangeSucceeds) {
  const std::string bin = base_.file("bin");
  writeFile(bin + "/tar", "#!/bin/sh\nfor a; do [ \"$a\" = -cf ] && exit \"$TAR_STATUS\"; done\n",
            0755);
  for (int status : {0, 1, 2}) {
    std::vector<std::string> env = env_;
    env.push_back("PATH=" + bin + ":/usr/bin:/bin");
    env.push_back("TAR_STATUS=" + std::to_string(status));
    EXPECT_EQ(capture(sh(fetchCommand(dir_)), &env).status, status == 1 ? 0 : status);
  }
}

// A sync sends what the run changed and then left alone for the quiet time,
// a file's mode and a link as they are, and nothing of what the upload left
// or of what was changed since; the sync it acknowledges moves the stamp, so
// that neither a later sync nor the fetch sends again what came with it,
// and all that it did not send comes later. Nothing stays staged.
TEST_F(HostRun, ASyncSendsWhatIsQuietAndLeavesTheRestToALaterOne) {
  writeFile(dir_ + "/uploaded.txt", "as the upload left it");
  std::this_thread::sleep_for(50ms);
  writeFile(runStampFile(dir_), "");
  writeFile(dir_ + "/quiet.txt", "checkpoint 1");
  writeFile(dir_ + "/sub/model.bin", noiseBytes(300'000, 3), 0750);
  std::filesystem::create_symlink("quiet.txt", dir_ + "/latest");
  std::this_thread::sleep_for(700ms);
  // Still being written whenever the sync looks, however long it takes to
  // start: its time is ahead of the clock.
  const std::string busy = dir_ + "/busy.txt";
  writeFile(busy, "being written");
  std::filesystem::last_write_time(busy, std::filesystem::file_time_type::clock::now() + 1h);

  Archived first = sync(1, 0, 500ms);
  EXPECT_EQ(first.entries,
            (std::map<std::string, std::string>{{"./quiet.txt", "checkpoint 1"},
                                                {"./sub/model.bin", noiseBytes(300'000, 3)},
                                                {"./latest", "-> quiet.txt"}}));
  EXPECT_EQ(first.modes["./sub/model.bin"], 0750u);

  // Not yet acknowledged: the fetch sends everything the run changed.
  RunResult fetched = capture(sh(fetchCommand(dir_)), &env_, "", 60s);
  EXPECT_EQ(readArchive(fetched.out).entries.count("./quiet.txt"), 1u);

  std::filesystem::last_write_time(busy, std::filesystem::file_time_type::clock::now());
  Archived second = sync(2, 1, 0ms);
  EXPECT_EQ(second.entries, (std::map<std::string, std::string>{{"./busy.txt", "being written"}}));
  fetched = capture(sh(fetchCommand(dir_)), &env_, "", 60s);
  std::map<std::string, std::string> atTheEnd = readArchive(fetched.out).entries;
  atTheEnd.erase(presentListName(dir_));
  EXPECT_EQ(atTheEnd, (std::map<std::string, std::string>{{"./busy.txt", "being written"}}));
  // What the syncs keep is their stamps alone.
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(runFile(dir_, RunFile::Sync))) {
    kept.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(kept, std::vector<std::string>{"2.stamp"});
}

// A sync made sooner after the upload than its quiet time leaves the run's
// stamp where it was: what the upload left never comes back, from a later
// sync or from the fetch.
TEST_F(HostRun, ASyncSoonAfterTheUploadNeverMovesTheStampBack) {
  writeFile(dir_ + "/dataset.bin", "as the upload left it");
  std::this_thread::sleep_for(50ms);
  writeFile(runStampFile(dir_), "");
  EXPECT_EQ(sync(1, 0, 60'000ms).entries, (std::map<std::string, std::string>{}));
  EXPECT_EQ(sync(2, 1, 0ms).entries, (std::map<std::string, std::string>{}));
  RunResult fetched = capture(sh(fetchCommand(dir_)), &env_, "", 60s);
  EXPECT_EQ(readArchive(fetched.out).entries.count("./dataset.bin"), 0u);
}

// A file that changes while its copy is taken is never sent, however quiet
// it looked when the sync began; a file beside it is.
TEST_F(HostRun, ASyncNeverSendsAFileThatChangedWhileItWasCopied) {
  writeFile(dir_ + "/steady.txt", "steady");
  writeFile(dir_ + "/rewritten.bin", std::string(8 << 20, 'x'));
  // Rewrites the file's first byte again and again, for long enough.
  CapturedRun writer({"python3", "-c",
                      "import os, sys, time\n"
                      "fd = os.open(sys.argv[1], os.O_WRONLY)\n"
                      "end = time.time() + 20\n"
                      "print('writing', flush=True)\n"
                      "while time.time() < end: os.pwrite(fd, b'y', 0)\n",
                      dir_ + "/rewritten.bin"},
                     &env_);
  ASSERT_TRUE(writer.waitForOutput("writing", 10s));
  for (int number = 1; number <= 3; ++number) {
    // Every file counts as quiet: only the copy's own check keeps it out.
    Archived synced = sync(number, 0, -60s);
    EXPECT_EQ(synced.entries, (std::map<std::string, std::string>{{"./steady.txt", "steady"}}));
  }
  ::kill(static_cast<pid_t>(writer.pid()), SIGKILL);
}
// After the run's end the session sends the results frame, the results
// archive as the fetch writes it (one gzip member, its end where the frames go
// on) and the fetched frame, then waits for korvane's word: only the removal
// word on a line of its own removes, whatever else ends the input leaves the
// run's files in place.
TEST_F(HostRun, TheSessionSendsTheResultsThenRemovesOnlyOnTheWord) {
  const struct {
    std::string input;
    bool removed;
  } cases[] = {
      {"rm\n", true}, {"", false}, {"rm", false}, {"rmx\n", false}, {"no\nrm\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    fresh();
    const std::string weights = noiseBytes(3 << 20);
    writeFile(dir_ + "/out/model.pt", weights);
    writeFile(runOutputFile(dir_), "o3\nhi\n");
    writeFile(runFile(dir_, RunFile::End), "exit 0\n");
    RunResult r = capture(
        {"sh", "-c", "printf %s \"$1\" | sh -c \"$2\"", "sh", c.input, followCommand(dir_, 0, "a")},
        &env_, "", 60s);
    Followed f = frames(r.out);
    EXPECT_EQ(f.out, "hi\n");
    EXPECT_EQ(f.status, 0);
    EXPECT_TRUE(f.fetched);
    EXPECT_TRUE(f.broken.empty()) << f.broken;
    ASSERT_TRUE(f.results);
    EXPECT_TRUE(archive_test::gzipAccepts(*f.results));
    EXPECT_TRUE(readArchive(*f.results).entries["./out/model.pt"] == weights);
    EXPECT_EQ(r.status == 0, c.removed) << r.err;
    EXPECT_EQ(std::filesystem::exists(dir_), !c.removed);
    EXPECT_EQ(std::filesystem::exists(runStampFile(dir_)), !c.removed);
  }
}

// A fetch that fails ends the session with its status, without the fetched
// frame and without waiting for a word: where its archive stops, whole (tar
// failed after writing it) or cut short (the fetch was killed), the
// session's output ends too. Its errors never get into that output.
TEST_F(HostRun, AFetchThatFailsEndsTheSessionWithItsStatus) {
  const std::string bin = base_.file("bin");
  writeFile(bin + "/tar",
            "#!/bin/sh\n"
            "for a; do [ \"$a\" = -cf ] && break; done\n"
            "[ \"$a\" = -cf ] || exec /usr/bin/tar \"$@\"\n"
            "echo 'tar: a complaint' >&2\n"
            "head -c 3000000 /dev/urandom\n"
            "[ \"$TAR_END\" = kill ] && kill -9 $PPID\n"
            "exit 2\n",
            0755);
  const struct {
    std::string end;
    int status;
    bool whole;
  } cases[] = {{"exit", 2, true}, {"kill", 128 + SIGKILL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    fresh();
    writeFile(runOutputFile(dir_), "o3\nhi\n");
    writeFile(runFile(dir_, RunFile::End), "exit 0\n");
    std::vector<std::string> env = env_;
    env.push_back("PATH=" + bin + ":/usr/bin:/bin");
    env.push_back("TAR_END=" + c.end);
    // The word is there, unread: nothing is removed.
    RunResult r = capture({"sh", "-c", "echo rm | sh -c \"$1\"", "sh", followCommand(dir_, 0, "a")},
                          &env, "", 60s);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, "tar: a complaint")) << r.err;
    Followed f = frames(r.out);
    EXPECT_EQ(f.status, 0);
    EXPECT_FALSE(f.fetched);
    ASSERT_TRUE(f.results);
    EXPECT_EQ(archive_test::gzipAccepts(*f.results), c.whole);
    if (c.whole) {
      EXPECT_EQ(archive_test::gunzipMember(*f.results).size(), 3000000u);
    }
    EXPECT_TRUE(std::filesystem::exists(dir_));
  }
}

std::int64_t timeNs(const timespec& t) {
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The upload is one gzip member, unpacked into the run folder; one cut short
// or garbled fails the unpack. A file that deflates a thousandfold (zeros)
// comes out whole from input that inflates to many times the read's size.
TEST_F(HostRun, TheUploadUnpacksAndABrokenOneFails) {
  TempFolder made;
  writeFile(made.file("main.py"), "print('hi')\n");
  const std::string zeros(40 << 20, '\0');
  writeFile(made.file("zeros.bin"), zeros);
  ASSERT_EQ(
      capture({"tar", "-czf", made.file("upload.tgz"), "-C", made.path(), "main.py", "zeros.bin"})
          .status,
      0);
  const std::string archive = readFile(made.file("upload.tgz"));
  const struct {
    std::string input;
    int status;
  } cases[] = {{archive, 0}, {archive.substr(0, archive.size() - 9), 1}, {"garbage", 1}, {"", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    ASSERT_EQ(capture(sh(removeCommand(dir_))).status, 0);
    TempFolder scratch;
    writeFile(scratch.file("upload"), c.input);
    RunResult r = capture(sh("exec < " + scratch.file("upload") + "; " +
                             uploadAndStartCommand(dir_, runWrapper(dir_, "true"), "a")),
                          &env_, "", 60s);
    // The hello frame says that the upload is in place and the run started.
    EXPECT_EQ(r.out.rfind(std::string{kFrameHello} + "0\n", 0) == 0, c.status == 0) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.status, 0);
    }
    if (c.status == 0) {
      EXPECT_EQ(inRun("main.py"), "print('hi')\n");
      EXPECT_TRUE(inRun("zeros.bin") == zeros);
      // The fetch takes what is not older than the stamp: the stamp is later
      // than every time the unpack gave the files.
      struct stat stamp, unpacked;
      ASSERT_EQ(::stat(runStampFile(dir_).c_str(), &stamp), 0);
      for (const char* name : {"main.py", "zeros.bin"}) {
        ASSERT_EQ(::stat((dir_ + "/" + name).c_str(), &unpacked), 0);
        EXPECT_LT(timeNs(unpacked.st_ctim), timeNs(stamp.st_mtim)) << name;
      }
    }
    EXPECT_EQ(std::filesystem::exists(runStampFile(dir_)), c.status == 0);
  }
}

}  // namespace

// A tool the host lacks is named in one line before anything runs, as a
// shell names it; one it has lets the command go on.
TEST(RemoteCommands, AMissingToolIsNamedInOneLine) {
  RunResult missing =
      capture({"sh", "-c", requireTool("korvane-no-such-tool") + "echo ran; exit 3"});
  EXPECT_EQ(missing.status, 127);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "korvane-no-such-tool: command not found\n");
  RunResult present = capture({"sh", "-c", requireTool("sh") + "echo ran; exit 3"});
  EXPECT_EQ(present.status, 3);
  EXPECT_EQ(present.out, "ran\n");
}

}  // namespace korvane
