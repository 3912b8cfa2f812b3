#include "host/remote_commands.h"

#include <cstdio>
#include <initializer_list>
#include <random>
#include <vector>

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

// A host program (host/remote/): its text and its arguments.
struct HostProgram {
  std::string text;
  std::vector<std::string> arguments;
};

// A host program run by python3, its arguments each quoted. They need the
// standard library alone: -S leaves out the site packages, whose start-up
// files cost a host with many of them tens of milliseconds a session.
std::string python(const HostProgram& program) {
  std::string line = "python3 -S -c " + shellQuote(program.text);
  for (const std::string& argument : program.arguments) line += " " + shellQuote(argument);
  return line;
}

// A host program run by a python3 of its own, what the host programs share
// before it.
std::string alone(HostProgram program) {
  program.text = std::string(kHostShared) + program.text;
  return python(program);
}

// The programs run one after the other by one python3 (chain.py), each with
// what the host programs share, as "a && b && c" would run them.
std::string chained(std::initializer_list<HostProgram> programs) {
  HostProgram chain{std::string(kHostShared) + kHostChain, {}};
  for (const HostProgram& program : programs) {
    chain.arguments.push_back(program.text);
    chain.arguments.push_back(std::to_string(program.arguments.size()));
    chain.arguments.insert(chain.arguments.end(), program.arguments.begin(),
                           program.arguments.end());
  }
  return python(chain);
}

// A host shell script run by sh, its arguments each quoted.
std::string shell(const std::string& script, std::initializer_list<std::string> arguments) {
  std::string line = "sh -c " + shellQuote(script) + " sh";
  for (const std::string& argument : arguments) line += " " + shellQuote(argument);
  return line;
}

// Starts the run under its supervisor (supervise.py).
HostProgram startProgram(const std::string& runDir, const std::string& wrapper) {
  return {kHostSupervise,
          {runFile(runDir, RunFile::Started), runFile(runDir, RunFile::Lock),
           runFile(runDir, RunFile::Pid), runOutputFile(runDir), runFile(runDir, RunFile::End),
           runFile(runDir, RunFile::EndTemp), std::string{kFrameOutput, kFrameErrors}, wrapper}};
}

// Fetches into the session's standard output (fetch.py).
HostProgram fetchProgram(const std::string& runDir) {
  return {kHostFetch, {runDir, runStampFile(runDir), runFile(runDir, RunFile::Present)}};
}

// The stop program for the run; follower: the follower record, whose
// follower it stops too (empty: none, for the stop that the follower itself
// runs).
std::string stopCommand(const std::string& runDir, const std::string& follower,
                        std::initializer_list<std::string> how) {
  std::string line = python({std::string(kHostShared) + kHostStop,
                             {runDir, runFile(runDir, RunFile::Pid), runFile(runDir, RunFile::Lock),
                              runFile(runDir, RunFile::End), follower}});
  for (const std::string& word : how) line += " " + shellQuote(word);
  return line;
}

// Follows the run, then fetches and removes its files (follow.py).
HostProgram followProgram(const std::string& runDir, std::uint64_t offset,
                          const std::string& follower, std::chrono::seconds grace) {
  HostProgram fetch = fetchProgram(runDir);
  HostProgram follow{
      kHostFollow,
      {runDir, runOutputFile(runDir), runFile(runDir, RunFile::End), runFile(runDir, RunFile::Lock),
       runFile(runDir, RunFile::Follower), std::to_string(offset),
       std::string{kFrameHello, kFrameStatus, kFrameLost, kFrameResults, kFrameFetched,
                   kFrameTaken},
       fetch.text}};
  follow.arguments.insert(follow.arguments.end(), fetch.arguments.begin(), fetch.arguments.end());
  follow.arguments.insert(follow.arguments.end(),
                          {kRemoveWord, removeCommand(runDir), follower, kStopWord, kKillWord,
                           // The stop's arguments are the follower's to give.
                           stopCommand(runDir, "", {}) + " \"$@\"", std::to_string(grace.count())});
  return follow;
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
  return "exec " +
         chained({startProgram(runDir, wrapper), followProgram(runDir, offset, follower, grace)});
}

// The hello between the start and the follower tells that the upload is in
// place and the run started, before the follower has looked at it.
std::string uploadAndStartCommand(const std::string& runDir, const std::string& wrapper,
                                  const std::string& word, std::chrono::seconds grace) {
  const HostProgram hello{std::string("os.write(1, b'") + kFrameHello + "0\\n')", {}};
  return "mkdir -p " + shellQuote(runDir) + " && exec " +
         chained({{kHostUnpack, {runDir, runStampFile(runDir)}},
                  startProgram(runDir, wrapper),
                  hello,
                  followProgram(runDir, 0, claimingFollower(word), grace)});
}

std::string claimingFollower(const std::string& word) {
  return "+" + word;
}

std::uint64_t outputRecordSize(std::size_t size) {
  return 2 + std::to_string(size).size() + size;
}

std::string followCommand(const std::string& runDir, std::uint64_t offset,
                          const std::string& follower, std::chrono::seconds grace) {
  return "exec " + alone(followProgram(runDir, offset, follower, grace));
}

std::string fetchCommand(const std::string& runDir) {
  return alone(fetchProgram(runDir));
}

std::string syncCommand(const std::string& runDir, int number, int acked,
                        std::chrono::milliseconds quiet) {
  return python(
      {std::string(kHostShared) + kHostFetch + kHostSync,
       {runDir, runStampFile(runDir), runFile(runDir, RunFile::Sync), std::to_string(number),
        std::to_string(acked), std::to_string(std::chrono::duration<double>(quiet).count())}});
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
  return python({std::string(kHostShared) + kHostProbe,
                 {runDir, runFile(runDir, RunFile::End), runFile(runDir, RunFile::Lock)}});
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
  return python({kHostDirect, {stateBase + ".pid", stateBase + ".status", commandLine}});
}

std::string directCleanupCommand(const std::string& stateBase) {
  return shell(kHostDirectCleanup, {stateBase + ".pid", stateBase + ".status"});
}

}  // namespace korvane
