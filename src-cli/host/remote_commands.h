// The shell command lines that a run sends to the GPU host: where the run's
// files live there, how the upload is unpacked, how the program is started and
// stopped, and how the results are packed and the files removed. The host runs
// each through its POSIX shell; nothing here runs anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvane {

// The remote working folder for a run started at unixTime: "/tmp/kv_" and the
// time modulo 100000, then "_" and a random suffix so concurrent runs never share it.
std::string remoteRunDir(std::int64_t unixTime, const std::string& suffix);

// Where a direct command keeps its files: "/tmp/kv_cmd_" and the suffix.
std::string directStateBase(const std::string& suffix);

// A fresh random suffix of eight lower-case hexadecimal digits.
std::string randomSuffix();

// The words that korvane says on a run's session, each a line of its own:
// once the results are sent, to remove the run's files; while the run is
// followed, to stop it (as stopRunCommand does) and to kill it
// (killRunCommand).
inline constexpr const char* kRemoveWord = "rm";
inline constexpr const char* kStopWord = "stop";
inline constexpr const char* kKillWord = "kill";

// How long a stopped program has between its SIGINT and its SIGTERM.
inline constexpr std::chrono::seconds kStopGrace{10};

// The files a run keeps beside runDir (outside it, so that the fetch never
// brings them back), each runDir and its suffix: its output (both of the
// program's outputs as records, kOutputRecord); its end once it has ended ("exit N" or "signal N"
// and a line feed, written to EndTemp first and then renamed); the stamp made right after the
// upload was unpacked, on the host's own clock, whose time tells the fetch
// what the run changed; the lock that the run's supervisor holds for its whole
// life; the folder whose creation claims the start, once; the program's
// process id, which is also its process group and session; the process id of
// the follower reading the outputs; the list of the entries in runDir that
// the fetch makes and sends last (presentListName); the folder of the
// script converted from a notebook; and the folder of the live syncs (their
// staging folders and stamps, syncCommand).
enum class RunFile {
  Output,
  End,
  EndTemp,
  Stamp,
  Lock,
  Started,
  Pid,
  Follower,
  Present,
  Converted,
  Sync
};
std::string runFile(const std::string& runDir, RunFile file);

std::string runStampFile(const std::string& runDir);
std::string runOutputFile(const std::string& runDir);

// The start of a command line that needs the program tool: when the host
// has no such command, the line a shell gives for it ("nvcc: command not
// found") on the error output and the shell's status for a missing command,
// 127, before anything else runs; korvane names the tool after the run.
std::string requireTool(const std::string& tool);

// Runs the notebook (a name in the current folder) as it is now: converts it
// to a script in the folder converted, outside the run folder, so that the
// script never comes back with the results to stand in for the notebook, and
// runs that with quotedArgs (each already quoted for the shell) in the
// current folder, first on the import path: under IPython where the host has
// it (magics and shell escapes work), otherwise under python3. A notebook
// that converts to anything but Python says so in one line and exits 1; a
// host without jupyter says so as requireTool does.
std::string notebookCommand(const std::string& notebook, const std::string& converted,
                            const std::string& quotedArgs);

// Runs the entry command in runDir, through the host's ~/.korvane/scheduler.py
// when there is one (which receives the command line as its one argument).
std::string runWrapper(const std::string& runDir, const std::string& entryCommand);

// Starts the run wrapper under a supervisor of its own, unless this run has
// been started before (whatever has been removed of its files since): in a
// session and process group of its own, with standard input from /dev/null
// and a pseudo-terminal for each output, both copied into runOutputFile as
// records in the order they are read (kOutputRecord); once the program has
// ended, what is left of its group and session is stopped and the end
// written. Then follows it from offset (followCommand, with follower and
// grace).
std::string startAndFollowCommand(const std::string& runDir, const std::string& wrapper,
                                  std::uint64_t offset, const std::string& follower,
                                  std::chrono::seconds grace = kStopGrace);

// The run's first session: unpacks the upload into runDir as it arrives on
// standard input, one gzip member, reading no further than the member's end
// (what follows on the session's input is the follower's), and leaves the
// stamp file beside runDir (runStampFile), whose time tells the fetch what
// the run changed; starts the run as startAndFollowCommand does and, once
// both have succeeded, sends a hello frame and follows it from the start,
// claiming it for the korvane whose word is given (followCommand, with
// grace). When either fails the session ends with its status and no frame.
// One interpreter on the host runs all of it.
std::string uploadAndStartCommand(const std::string& runDir, const std::string& wrapper,
                                  const std::string& word, std::chrono::seconds grace = kStopGrace);

// The frames of a followed run, as followCommand writes them on standard
// output: one kind byte, the payload's length in decimal, a line feed, then
// the payload.
inline constexpr char kFrameHello = 'h';   // sent first, then each second of silence; no payload
inline constexpr char kFrameOutput = 'o';  // bytes of the standard output, whole UTF-8 characters
inline constexpr char kFrameErrors = 'e';  // bytes of the standard error, whole UTF-8 characters
// Once the run has ended, one of: the exit status in decimal (128 + N for
// signal N), which the results follow; or, without payload and as the last
// frame, the word that the run ended without one (its supervisor gone, as
// when the host rebooted, its lock free and no end written).
inline constexpr char kFrameStatus = 's';
inline constexpr char kFrameLost = 'l';
// Or, without payload and as the last frame, the word that another korvane
// follows the run now.
inline constexpr char kFrameTaken = 't';
// After the status: the results frame, without payload, then the results
// archive (fetchCommand's output, one gzip member) as it is, not in frames;
// then, without payload and as the last frame, the word that the fetch
// succeeded. A fetch that failed ends the session instead, with its status.
inline constexpr char kFrameResults = 'r';
inline constexpr char kFrameFetched = 'f';

// The follower argument of a korvane's first session, which claims the run
// for the korvane whose word is given: "+" and the word.
std::string claimingFollower(const std::string& word);

// The run's output file holds both of the program's outputs, one record for
// each read of either, in the order the supervisor read them: a record is an
// output or errors frame, kind, length and payload, with whole UTF-8
// characters (a character cut off at the end of a read goes with the next
// record of its output; one left unfinished for good, as it is at the end).
// What one wait for either output brings is read in the order of the outputs,
// so lines written alternately come in that order unless the program writes
// on both faster than the supervisor reads.
//
// The bytes that a record with a payload of size bytes takes in the file.
std::uint64_t outputRecordSize(std::size_t size);

// Streams the run's output file from offset (where a record begins, the sum of
// outputRecordSize of the records before it), each record as one frame,
// checking for new records every 50 ms (10 ms in the first two seconds) and
// whether the run's supervisor is alive every second, and ends with the
// status or lost frame once the file is drained. After the status frame the
// same session sends the results frame and the results archive, as
// fetchCommand writes it (the fetch writes straight onto the session's
// output; its errors go to the session's), then, when the fetch succeeded,
// the fetched frame, and reads one line on standard input: on kRemoveWord it
// removes as removeCommand does and exits with that one's status; on
// anything else (the input's end too) it exits 1, removing nothing. A fetch
// that failed ends the session with its status (128 + N for signal N), so
// that an archive cut short ends where the session does. After the lost
// frame it ends. A follower left from a lost
// connection is stopped first. A run that was never started, or whose files
// have gone, ends lost.
// One korvane follows a run at a time, follower says which: its word (a
// korvane's own, any text without white space) for a session made again,
// claimingFollower(word) for its first. A claiming session tells a follower
// for another korvane to end with the taken frame (and stops it after 2 s if
// it cannot); a session made again after another korvane has claimed the run
// sends the taken frame alone and ends.
// While it follows, korvane may say kStopWord and then kKillWord on the
// session's input (after the upload, in the first session): each starts the
// stop as stopRunCommand (with grace) or killRunCommand do, the follower
// itself left alone, while the output goes on coming; other lines stop
// nothing (the first is the word after the results). After the kill word the
// session ends with the status frame, its results left on the host.
std::string followCommand(const std::string& runDir, std::uint64_t offset,
                          const std::string& follower, std::chrono::seconds grace = kStopGrace);

// Writes to standard output, as a gzip-compressed tar archive with names
// relative to runDir, the entries that the run created or changed: those whose
// modification or status-change time is not older than the stamp, and every
// folder. The change time also catches a file whose modification time the run
// set back. A host whose tar cannot select by time sends the whole folder. A
// file that changed while it was read does not fail it. Last comes a member
// named presentListName(runDir) (with no "./", which no entry of the folder
// has): the names of every entry in runDir that is not a folder, each "./"
// and the path, ended by a NUL byte, so that the merge can tell which files
// the run removed.
std::string fetchCommand(const std::string& runDir);

// How long a file must have been left alone before a live sync sends it.
inline constexpr std::chrono::milliseconds kSyncQuiet{2000};

// One live sync while the run goes on, number counting them from 1: writes
// to standard output, as fetchCommand compresses it, a tar archive with names
// relative to runDir of the files and links that the run created or changed
// since the stamp (as fetchCommand selects them) and that have been left
// alone for quiet since, both their times told. Each is a copy taken while it
// stayed unchanged: a file that changed while it was copied is left to a
// later sync, so none arrives half-written. acked is the number of the last
// sync that was merged whole (0 for none): its own stamp becomes the run's
// first, so that no later sync, nor the fetch at the end, sends again what
// came with it; the stamp of a sync is never later than anything it did not
// send. Everything the sync keeps is in runFile(runDir, RunFile::Sync),
// beside runDir, which removeCommand removes.
std::string syncCommand(const std::string& runDir, int number, int acked,
                        std::chrono::milliseconds quiet = kSyncQuiet);

// The name of the fetch's last member: the run folder's own name and
// ".present".
std::string presentListName(const std::string& runDir);

// Removes runDir and the files kept beside it.
std::string removeCommand(const std::string& runDir);

// The grace from the environment variable KORVANE_STOP_GRACE_SECONDS when it
// is set to a whole number of seconds, otherwise kStopGrace.
std::chrono::seconds stopGrace();

// Stops the run as a terminal's Ctrl-C does, and its follower: SIGINT to the
// program's process group, then SIGTERM after the grace, then SIGKILL after
// 2 s more; and waits until the supervisor has stopped what is left and
// written the end. Exits 0 once nothing of the run is left (a run that has
// ended is left alone), 1 when it may still be running.
std::string stopRunCommand(const std::string& runDir, std::chrono::seconds grace = kStopGrace);

// As stopRunCommand, with SIGKILL at once: for a second Ctrl-C.
std::string killRunCommand(const std::string& runDir);

// How a run stands on the host, as probeRunCommand tells it.
enum class ProbedRun {
  Running,   // its supervisor is alive
  Finished,  // its end has been written: the results wait to be fetched
  Lost,      // it ended without an end (its supervisor gone)
  Gone,      // its files have gone
};

// Looks at the run without changing anything and exits with a status that
// probedRun reads.
std::string probeRunCommand(const std::string& runDir);

// The state a probe's exit status tells; nothing for any other status (ssh's
// own failure among them).
std::optional<ProbedRun> probedRun(int exitCode);

// Runs the shell command line with bash in a process group of its own, its
// outputs on ssh's, recording the group in stateBase + ".pid" while it runs.
// Its own exit status is the invocation's; when that is 255 it is also left in
// stateBase + ".status", so that it can be told apart from ssh's own 255.
std::string directCommand(const std::string& stateBase, const std::string& commandLine);

// After a direct command's ssh ended with 255, or was stopped: exits 0 when the
// command ended by itself with status 255; otherwise kills its process group
// and exits 1. Removes the command's files either way.
std::string directCleanupCommand(const std::string& stateBase);

}  // namespace korvane
