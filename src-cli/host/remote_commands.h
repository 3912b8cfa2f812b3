// The shell command lines that a run sends to the GPU host: where the run's
// files live there, how the upload is unpacked, how the program is started and
// stopped, and how the results are packed and the files removed. The host runs
// each through its POSIX shell; nothing here runs anything.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

// The remote working folder for a run started at unixTime: "/tmp/kv_" and the
// time modulo 100000, then "_" and a random suffix so concurrent runs never share it.
std::string remoteRunDir(std::int64_t unixTime, const std::string& suffix);

// Where a direct command keeps its files: "/tmp/kv_cmd_" and the suffix.
std::string directStateBase(const std::string& suffix);

// A fresh random suffix of eight lower-case hexadecimal digits.
std::string randomSuffix();

// Unpacks the upload into runDir as it arrives on standard input, then leaves
// the stamp file beside runDir (runStampFile), whose time tells the fetch what
// the run changed.
std::string uploadCommand(const std::string& runDir);

// The stamp made right after the upload was unpacked, on the host's own clock.
std::string runStampFile(const std::string& runDir);

// Runs the entry command in runDir, through the host's ~/.korvane/scheduler.py
// when there is one (which receives the command line as its one argument).
std::string runWrapper(const std::string& runDir, const std::string& entryCommand);

// The files a detached run keeps beside runDir (outside it, so that the fetch
// never brings them back): its standard output and error, its exit status once
// it has ended (a decimal number and a line feed), the process id that is also
// its process group, and the process id of the follower reading the outputs.
std::string runOutputFile(const std::string& runDir);
std::string runErrorsFile(const std::string& runDir);

// Starts the run wrapper detached, unless this run has been started before:
// in a session and process group of its own, with standard input from
// /dev/null and its outputs going to runOutputFile and runErrorsFile, its exit
// status written beside them when it ends. Then follows it (followCommand).
std::string startAndFollowCommand(const std::string& runDir, const std::string& wrapper,
                                  std::uint64_t outOffset, std::uint64_t errOffset);

// The run's first session: unpacks the upload as uploadCommand does and, once
// that has succeeded, sends a hello frame and goes on as startAndFollowCommand
// from the start. When the unpack fails the session ends with its status and
// no frame.
std::string uploadAndStartCommand(const std::string& runDir, const std::string& wrapper);

// The frames of a followed run, as followCommand writes them on standard
// output: one kind byte, the payload's length in decimal, a line feed, then
// the payload.
inline constexpr char kFrameHello = 'h';   // sent first, then each second of silence; no payload
inline constexpr char kFrameOutput = 'o';  // bytes of the standard output
inline constexpr char kFrameErrors = 'e';  // bytes of the standard error
inline constexpr char kFrameStatus = 's';  // the exit status in decimal; the last frame

// Streams the run's outputs from the given byte offsets as frames, checking
// for new bytes every 50 ms (10 ms in the first two seconds), and ends with
// the exit status once the program has ended and both outputs are drained.
// Right after the status frame the same session writes the results archive,
// as fetchCommand does, and its exit status is that one's. A follower left
// from a lost connection is stopped first.
std::string followCommand(const std::string& runDir, std::uint64_t outOffset,
                          std::uint64_t errOffset);

// Writes to standard output, as a gzip-compressed tar archive with names
// relative to runDir, the entries that the run created or changed: those whose
// modification or status-change time is not older than the stamp, and every
// folder. The change time also catches a file whose modification time the run
// set back. A host whose tar cannot select by time sends the whole folder.
std::string fetchCommand(const std::string& runDir);

// Removes runDir and the files kept beside it.
std::string removeCommand(const std::string& runDir);

// The word that tells removeOnWordCommand to go ahead, a line of its own.
inline constexpr const char* kRemoveWord = "rm";

// Waits for one line on standard input and removes as removeCommand does only
// when that line is kRemoveWord; an input that ends first removes nothing.
std::string removeOnWordCommand(const std::string& runDir);

// Stops the detached run's follower and its whole process group: a
// termination request, then a kill after 2 s for what is left. A run that has
// ended is left alone.
std::string stopRunCommand(const std::string& runDir);

// Runs the shell command line with bash in a process group of its own, its
// outputs on ssh's, recording the group in stateBase + ".pid" while it runs.
// Its own exit status is the invocation's; when that is 255 it is also left in
// stateBase + ".status", so that it can be told apart from ssh's own 255.
std::string directCommand(const std::string& stateBase, const std::string& commandLine);

// After a direct command's ssh ended with 255, or was stopped: exits 0 when the
// command ended by itself with status 255; otherwise kills its process group
// and exits 1. Removes the command's files either way.
std::string directCleanupCommand(const std::string& stateBase);

// The text as the inside of a double-quoted shell word that yields it exactly.
std::string insideDoubleQuotes(const std::string& text);

}  // namespace korvane
