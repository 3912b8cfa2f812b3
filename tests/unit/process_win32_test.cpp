// Children on Windows: the argument vector survives the command line, the
// program is found on the PATH, each wiring connects what it says, and only
// the wired handles reach the child.
#include <chrono>
#include <thread>

#include "scoped_env.h"
#include "win32_test_support.h"

namespace korvane {

namespace {

using namespace win32_test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Cuts the probe's output at each NUL into the arguments it echoed. An empty argument gives an
// empty piece, and text after the last NUL is dropped, so every argument must be followed by a
// NUL, as "x\0" below shows.
std::vector<std::string> splitNul(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = bytes.find('\0', at)) != std::string::npos; at = end + 1) {
    out.push_back(bytes.substr(at, end - at));
  }
  return out;
}

// Runs the probe with its standard output in a pipe; returns what it wrote.
struct Outcome {
  ExitStatus status;
  std::string out;
};

// Only the arguments after the program name are passed in. The program defaults to the probe but
// may be a bare name looked up on the PATH, and standard output always goes to a fresh pipe,
// overriding whatever the wiring says.
Outcome runProbe(std::vector<std::string> args, Wiring wiring = {},
                 const std::string& program = probePath()) {
  Pipe out = newPipe();
  wiring.out = Wire::File;
  wiring.outFile = out.write.get();
  args.insert(args.begin(), program);
  Child child = Child::spawn(args, wiring);
  // The parent's write end is closed right after spawning so that readAll sees end of file once
  // the child exits.
  out.write.reset();
  Outcome outcome;
  // Output is read fully before waiting, so a child that fills the pipe is never left blocked
  // while the parent waits on it.
  outcome.out = readAll(out.read.get());
  outcome.status = child.wait();
  return outcome;
}

TEST(ProcessWin32, ArgumentsArriveAsTheyWereGiven) {
  // These arguments stress Windows command-line quoting: empty ones, quotes inside, backslash runs
  // before a quote or at the end, shell metacharacters, leading blanks, and UTF-8 text that must
  // survive the wide conversion.
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "tab\there",
      "new\nline",
      "quote\"inside",
      "\"",
      "\"\"",
      "\\",
      "trailing\\",
      "trailing two\\\\",
      "back\\\\\"slashes and quote",
      "C:\\Program Files\\korvane\\",
      "\\\\server\\share\\x y",
      "a\\b\\\\c d",
      "%PATH% ^& | < > ( ) * ?",
      "-o UserKnownHostsFile=C:\\Users\\A B\\.korvane\\known_hosts",
      "\xe2\x82\xac \xe2\xa0\x8b \xc3\xbc\xc3\xaf",
      " leading and trailing ",
  };
  // The probe's first argument selects its mode; "args" writes each following argument back with a
  // NUL after it.
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome outcome = runProbe(argv);
  ASSERT_TRUE(outcome.status.started) << outcome.status.error;
  // 3: the C runtime of the child split the line differently from CommandLineToArgvW.
  EXPECT_EQ(outcome.status.code, 0);
  EXPECT_EQ(splitNul(outcome.out), args);
}

TEST(ProcessWin32, ProgramIsFoundOnThePathWithOrWithoutExe) {
  // The copy sits in a folder whose name has a space. On the PATH, that folder comes after another
  // entry and is wrapped in double quotes, so the search must strip the quotes to find it.
  TempFolder scratch("korvane proc-");
  std::string folder = scratch.file("bin with space");
  makeFolders(folder);
  ASSERT_TRUE(CopyFileW(widePath(probePath()).c_str(),
                        widePath(joinPath(folder, "kvprobe.exe")).c_str(), FALSE));
  ScopedEnv path("PATH", "C:\\nowhere;\"" + folder + "\";" + environmentValue("PATH"));

  // The bare name has .exe added, and the file name matches regardless of case, so all three
  // spellings reach the copy.
  for (const char* name : {"kvprobe", "kvprobe.exe", "KVPROBE.EXE"}) {
    Outcome outcome = runProbe({"out", "found"}, {}, name);
    EXPECT_TRUE(outcome.status.ok()) << name << ": " << outcome.status.error;
    EXPECT_EQ(outcome.out, "found") << name;
  }
  // A path with blanks in it is quoted as the program name.
  Outcome direct = runProbe({"args", "x"}, {}, joinPath(folder, "kvprobe"));
  EXPECT_TRUE(direct.status.ok()) << direct.status.error;
  EXPECT_EQ(direct.out, std::string("x\0", 2));

  // When no PATH entry holds the name, nothing is started, and the error names the program.
  ExitStatus missing = runProcess({"korvane-no-such-program", "x"}, {});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.error, "cannot start korvane-no-such-program: not found on the PATH");
}

TEST(ProcessWin32, ProgramInTheCurrentFolderIsNotPicked) {
  TempFolder scratch;
  ASSERT_TRUE(CopyFileW(widePath(probePath()).c_str(),
                        widePath(scratch.file("kvlocal.exe")).c_str(), FALSE));
  // The current folder is restored before the check below, so a failing expectation cannot leave
  // later tests in the wrong folder.
  wchar_t old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old);
  SetCurrentDirectoryW(widePath(scratch.path()).c_str());
  // kvlocal.exe exists only in the current folder, so this run must not start it.
  ExitStatus status = runProcess({"kvlocal", "exit", "0"}, {});
  SetCurrentDirectoryW(old);
  EXPECT_FALSE(status.started);
}

TEST(ProcessWin32, NullInputReadsEndAtOnceAndNullOutputDiscards) {
  Wiring wiring;
  wiring.in = Wire::Null;
  Outcome cat = runProbe({"cat"}, wiring);
  EXPECT_TRUE(cat.status.ok()) << cat.status.error;
  EXPECT_EQ(cat.out, "");

  Pipe err = newPipe();
  // Fields in order: input, output and error wires, then the input, output and error files. Only
  // the error wire is a file, the pipe's write end.
  Wiring quiet{Wire::Null, Wire::Null, Wire::File, kNoFile, kNoFile, err.write.get()};
  // Both children share one wiring, so the first child's output is discarded and only the second's
  // error text reaches the pipe.
  Child child = Child::spawn({probePath(), "out", "lost"}, quiet);
  Child second = Child::spawn({probePath(), "err", "kept"}, quiet);
  // Each child holds its own copy of the write end. Closing the parent's copy lets readAll end
  // once both children have exited.
  err.write.reset();
  EXPECT_EQ(readAll(err.read.get()), "kept");
  EXPECT_TRUE(child.wait().ok());
  EXPECT_TRUE(second.wait().ok());
}

TEST(ProcessWin32, PipeFeedsStandardInputToItsEnd) {
  Pipe in = newPipe();
  ASSERT_TRUE(in.read.valid());
  // The 3 MiB of data exceeds a pipe's buffer, so the write blocks and resumes many times. The
  // byte pattern also shifts every 4096 bytes, so a lost or repeated block would show.
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  Wiring wiring;
  wiring.in = Wire::File;
  wiring.inFile = in.read.get();

  TempFolder scratch;
  Result<CreatedFile> created = createUniqueFile(scratch.path(), "cat-", ".bin");
  ASSERT_TRUE(created) << created.error();
  UniqueFile out = std::move(created->file);
  const std::string path = created->path;
  wiring.out = Wire::File;
  wiring.outFile = out.get();
  Child child = Child::spawn({probePath(), "cat"}, wiring);
  ASSERT_TRUE(child.started()) << child.error();
  // Once the parent's read end is closed, the writer's final close is what ends the child's input.
  in.read.reset();
  std::thread writer([&] {
    EXPECT_EQ(errorOf(writeAll(in.write.get(), data.data(), data.size())), "");
    in.write.reset();
  });
  ExitStatus status = child.wait();
  writer.join();
  // The file handle is closed before the file is read back by its path.
  out.reset();
  EXPECT_TRUE(status.ok());
  // Reading up to one byte more than was sent means longer output shows as a mismatch instead of
  // being cut to size.
  EXPECT_EQ(readWholeFile(path, data.size() + 1).value_or("<unreadable>"), data);
}

TEST(ProcessWin32, WritingIntoAPipeWhoseReaderHasGoneFails) {
  Pipe pipe = newPipe();
  // With the only read end gone, writeAll must return a failure carrying error text.
  pipe.read.reset();
  Status written = writeAll(pipe.write.get(), "x", 1);
  EXPECT_FALSE(written);
  EXPECT_NE(errorOf(written), "");
}

TEST(ProcessWin32, InheritGivesTheProgramsStreamsAsTheyAreNow) {
  Pipe out = newPipe();
  Pipe err = newPipe();
  HANDLE oldOut = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE oldErr = GetStdHandle(STD_ERROR_HANDLE);
  // Inherit must give the standard handles current at spawn time, so they are swapped for pipe
  // ends only around the two spawns.
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(out.write.get()));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(err.write.get()));
  Wiring inherit{Wire::Null, Wire::Inherit, Wire::Inherit};
  Child a = Child::spawn({probePath(), "out", "to stdout"}, inherit);
  Child b = Child::spawn({probePath(), "err", "to stderr"}, inherit);
  // The real handles are restored before any check can fail.
  SetStdHandle(STD_OUTPUT_HANDLE, oldOut);
  SetStdHandle(STD_ERROR_HANDLE, oldErr);
  out.write.reset();
  err.write.reset();
  EXPECT_EQ(readAll(out.read.get()), "to stdout");
  EXPECT_EQ(readAll(err.read.get()), "to stderr");
  EXPECT_TRUE(a.wait().ok());
  EXPECT_TRUE(b.wait().ok());
}

// An inheritable handle that something else in the program made must not
// reach a child: with it, the pipe below would stay open for as long as the
// child lives.
TEST(ProcessWin32, OnlyTheWiredHandlesAreInherited) {
  Pipe own = newPipe();
  DWORD flags = 1;
  // flags starts with HANDLE_FLAG_INHERIT set, so only a value actually written back can pass.
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(own.write.get()), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(own.read.get()), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

  HANDLE r = nullptr;
  HANDLE w = nullptr;
  // This pipe is deliberately inheritable, as if another part of the program had opened it.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&r, &w, &inheritable, 0));
  UniqueFile read(reinterpret_cast<NativeFile>(r));
  UniqueFile write(reinterpret_cast<NativeFile>(w));
  Child child = Child::spawn({probePath(), "sleep", "4000"}, Wiring{Wire::Null, Wire::Null});
  ASSERT_TRUE(child.started()) << child.error();
  // If the child had inherited the write end, the read below would wait out its 4-second sleep
  // instead of seeing end of file.
  write.reset();
  auto start = steady_clock::now();
  char byte;
  EXPECT_EQ(readSome(read.get(), &byte, 1), 0);
  // Under 2 seconds means the read ended because no child held the write end.
  EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
  // The child is killed so the test does not wait out its sleep.
  child.stop(true);
}

TEST(ProcessWin32, ExitStatusWaitingAndStopping) {
  EXPECT_EQ(runProcess({probePath(), "exit", "7"}, {}).code, 7);
  EXPECT_EQ(runProcess({probePath(), "exit", "255"}, {}).code, 255);

  Child slow = Child::spawn({probePath(), "sleep", "20000"}, {});
  ASSERT_TRUE(slow.started()) << slow.error();
  // waitFor returns nothing while the child still runs.
  EXPECT_FALSE(slow.waitFor(milliseconds(50)));
  slow.stop(false);
  auto stopped = slow.waitFor(milliseconds(5000));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 143);
  // A later wait returns the same code that waitFor already collected.
  EXPECT_EQ(slow.wait().code, 143);

  Child killed = Child::spawn({probePath(), "sleep", "20000"}, {});
  killed.stop(true);
  EXPECT_EQ(killed.wait().code, 137);
}

TEST(ProcessWin32, EnvironmentAndStartingFolder) {
  // The environment given replaces the parent's, so SystemRoot is passed through for the child to
  // start. The euro sign checks the UTF-8 conversion of values.
  std::vector<std::string> env = {"KV_PROBE=x y \xe2\x82\xac",
                                  "SystemRoot=" + environmentValue("SystemRoot")};
  Pipe out = newPipe();
  Wiring wiring{Wire::Null, Wire::File, Wire::Inherit, kNoFile, out.write.get()};
  Child child = Child::spawn({probePath(), "env", "KV_PROBE"}, wiring, &env);
  out.write.reset();
  EXPECT_EQ(readAll(out.read.get()), "x y \xe2\x82\xac");
  EXPECT_TRUE(child.wait().ok());

  // The space and accented letter in the folder name check that the starting folder survives the
  // wide conversion; cwd writes it back as UTF-8.
  TempFolder scratch("korvane cwd \xc3\xa9-");
  out = newPipe();
  wiring.outFile = out.write.get();
  Child inFolder = Child::spawn({probePath(), "cwd"}, wiring, nullptr, scratch.path());
  out.write.reset();
  EXPECT_EQ(readAll(out.read.get()), scratch.path());
  EXPECT_TRUE(inFolder.wait().ok());

  // A starting folder that does not exist makes the spawn fail.
  Child nowhere = Child::spawn({probePath(), "cwd"}, {}, nullptr, scratch.file("missing"));
  EXPECT_FALSE(nowhere.started());
}

}  // namespace

}  // namespace korvane
