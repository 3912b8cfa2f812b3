#include "host/remote_commands.h"

#include <cstdio>
#include <initializer_list>
#include <random>

#include "base/text.h"
#include "host/host_programs.h"
#include "os/environment.h"

namespace korvane {

std::string remoteRunDir(std::int64_t unixTime, const std::string& suffix) {
  return "/tmp/kv_" + std::to_string(unixTime % 100000) + "_" + suffix;
}

std::string directStateBase(const std::string& suffix) {
  return "/tmp/kv_cmd_" + suffix;
}

std::string randomSuffix() {
  std::random_device rd;
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
  return buf;
}

namespace {

// The suffixes of the files beside a run folder, in RunFile's order.
constexpr const char* kRunFileSuffixes[] = {".out",     ".status",  ".status.new", ".stamp",
                                            ".lock",    ".started", ".pid",        ".follow",
                                            ".present", ".nb",      ".sync"};

std::string quotedRunFile(const std::string& runDir, RunFile file) {
  return shellQuote(runFile(runDir, file));
}

// A host program (host/remote/) run by python3, its arguments each quoted.
// They need the standard library alone: -S leaves out the site packages,
// whose start-up files cost a host with many of them tens of milliseconds a
// session.
std::string python(const std::string& program, std::initializer_list<std::string> arguments) {
  std::string line = "python3 -S -c " + shellQuote(program);
  for (const std::string& argument : arguments) line += " " + shellQuote(argument);
  return line;
}

// A host shell script run by sh, its arguments each quoted.
std::string shell(const std::string& script, std::initializer_list<std::string> arguments) {
  std::string line = "sh -c " + shellQuote(script) + " sh";
  for (const std::string& argument : arguments) line += " " + shellQuote(argument);
  return line;
}

std::string startCommand(const std::string& runDir, const std::string& wrapper) {
  return python(kHostSupervise, {runFile(runDir, RunFile::Started), runFile(runDir, RunFile::Lock),
                                 runFile(runDir, RunFile::Pid), runOutputFile(runDir),
                                 runFile(runDir, RunFile::End), runFile(runDir, RunFile::EndTemp),
                                 std::string{kFrameOutput, kFrameErrors}, wrapper});
}

// The stop program for the run; follower: the follower record, whose
// follower it stops too (empty: none, for the stop that the follower itself
// runs).
std::string stopCommand(const std::string& runDir, const std::string& follower,
                        std::initializer_list<std::string> how) {
  std::string line = python(std::string(kHostShared) + kHostStop,
                            {runDir, runFile(runDir, RunFile::Pid), runFile(runDir, RunFile::Lock),
                             runFile(runDir, RunFile::End), follower});
  for (const std::string& word : how) line += " " + shellQuote(word);
  return line;
}

}  // namespace

std::string runFile(const std::string& runDir, RunFile file) {
  return runDir + kRunFileSuffixes[static_cast<int>(file)];
}

std::string runStampFile(const std::string& runDir) {
  return runFile(runDir, RunFile::Stamp);
}

std::string runOutputFile(const std::string& runDir) {
  return runFile(runDir, RunFile::Output);
}

// File times move in clock ticks of a few milliseconds: the pause puts the
// stamp in a later tick than the unpacked files, so that they are not taken
// for the run's. A sleep that knows no fractions only leaves the pause out.
std::string uploadCommand(const std::string& runDir) {
  return "mkdir -p " + shellQuote(runDir) + " && " +
         python(std::string(kHostShared) + kHostUnpack, {runDir}) +
         " && { sleep 0.02 2>/dev/null; touch " + quotedRunFile(runDir, RunFile::Stamp) + "; }";
}

std::string requireTool(const std::string& tool) {
  return "command -v " + shellQuote(tool) + " > /dev/null 2>&1 || { echo " +
         shellQuote(tool + ": command not found") + " >&2; exit 127; }; ";
}

std::string notebookCommand(const std::string& notebook, const std::string& converted,
                            const std::string& quotedArgs) {
  return shell(kHostNotebook, {notebook, converted, kHostNotebookIpython}) + quotedArgs;
}

// The entry command is a command line of its own: it runs as it stands, and
// reaches the hook as one word.
std::string runWrapper(const std::string& runDir, const std::string& entryCommand) {
  return "cd " + shellQuote(runDir) +
         " && if [ -f ~/.korvane/scheduler.py ]; then python3 ~/.korvane/scheduler.py " +
         shellQuote(entryCommand) + "; else " + entryCommand + "\nfi";
}

std::string startAndFollowCommand(const std::string& runDir, const std::string& wrapper,
                                  std::uint64_t offset, const std::string& follower,
                                  std::chrono::seconds grace) {
  return startCommand(runDir, wrapper) + " && " + followCommand(runDir, offset, follower, grace);
}

// The shell's own hello tells that the upload is in place and the run started
// at once, before the follower has started.
std::string uploadAndStartCommand(const std::string& runDir, const std::string& wrapper,
                                  const std::string& word, std::chrono::seconds grace) {
  return uploadCommand(runDir) + " && " + startCommand(runDir, wrapper) + " || exit; printf '" +
         kFrameHello + "0\\n'; " + followCommand(runDir, 0, claimingFollower(word), grace);
}

std::string claimingFollower(const std::string& word) {
  return "+" + word;
}

std::uint64_t outputRecordSize(std::size_t size) {
  return 2 + std::to_string(size).size() + size;
}

std::string followCommand(const std::string& runDir, std::uint64_t offset,
                          const std::string& follower, std::chrono::seconds grace) {
  return "exec " + python(std::string(kHostShared) + kHostFollow,
                          {runDir, runOutputFile(runDir), runFile(runDir, RunFile::End),
                           runFile(runDir, RunFile::Lock), runFile(runDir, RunFile::Follower),
                           std::to_string(offset),
                           std::string{kFrameHello, kFrameStatus, kFrameLost, kFrameResults,
                                       kFrameFetched, kFrameTaken},
                           fetchCommand(runDir), kRemoveWord, removeCommand(runDir), follower,
                           kStopWord, kKillWord,
                           // The stop's arguments are the follower's to give.
                           stopCommand(runDir, "", {}) + " \"$@\"", std::to_string(grace.count())});
}

std::string fetchCommand(const std::string& runDir) {
  return python(std::string(kHostShared) + kHostFetch,
                {runDir, runStampFile(runDir), runFile(runDir, RunFile::Present)});
}

std::string syncCommand(const std::string& runDir, int number, int acked,
                        std::chrono::milliseconds quiet) {
  return python(
      std::string(kHostShared) + kHostFetch + kHostSync,
      {runDir, runStampFile(runDir), runFile(runDir, RunFile::Sync), std::to_string(number),
       std::to_string(acked), std::to_string(std::chrono::duration<double>(quiet).count())});
}

std::string presentListName(const std::string& runDir) {
  return runDir.substr(runDir.rfind('/') + 1) +
         kRunFileSuffixes[static_cast<int>(RunFile::Present)];
}

std::string removeCommand(const std::string& runDir) {
  std::string names = shellQuote(runDir);
  for (const char* suffix : kRunFileSuffixes) names += " " + shellQuote(runDir + suffix);
  return "rm -rf " + names;
}

std::chrono::seconds stopGrace() {
  return secondsSetting("KORVANE_STOP_GRACE_SECONDS").value_or(kStopGrace);
}

std::string stopRunCommand(const std::string& runDir, std::chrono::seconds grace) {
  return stopCommand(runDir, runFile(runDir, RunFile::Follower),
                     {"stop", std::to_string(grace.count())});
}

std::string killRunCommand(const std::string& runDir) {
  return stopCommand(runDir, runFile(runDir, RunFile::Follower), {"kill"});
}

std::string probeRunCommand(const std::string& runDir) {
  return python(std::string(kHostShared) + kHostProbe,
                {runDir, runFile(runDir, RunFile::End), runFile(runDir, RunFile::Lock)});
}

std::optional<ProbedRun> probedRun(int exitCode) {
  switch (exitCode) {
    case 0:
      return ProbedRun::Running;
    case 3:
      return ProbedRun::Finished;
    case 4:
      return ProbedRun::Lost;
    case 5:
      return ProbedRun::Gone;
    default:
      return std::nullopt;
  }
}

std::string directCommand(const std::string& stateBase, const std::string& commandLine) {
  return python(kHostDirect, {stateBase + ".pid", stateBase + ".status", commandLine});
}

std::string directCleanupCommand(const std::string& stateBase) {
  return shell(kHostDirectCleanup, {stateBase + ".pid", stateBase + ".status"});
}

}  // namespace korvane
