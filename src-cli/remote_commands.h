// The shell command lines that a run sends to the GPU host: where the run's
// files live there, how the upload is unpacked, how the program is started and
// stopped, and how the results are packed and the files removed. The host runs
// each through its POSIX shell; nothing here runs anything.
#pragma once

#include <cstdint>
#include <string>

// The remote working folder for a run started at unixTime: "/tmp/kv_" and the
// time modulo 100000, then "_" and a random suffix so concurrent runs never share it.
std::string remoteRunDir(std::int64_t unixTime, const std::string& suffix);

// A fresh random suffix of eight lower-case hexadecimal digits.
std::string randomSuffix();

// Receives the upload on standard input into runDir + ".tar.gz" and unpacks it
// into runDir.
std::string uploadCommand(const std::string& runDir);

// Runs the entry command in runDir, through the host's ~/.korvane/scheduler.py
// when there is one (which receives the command line as its one argument).
std::string runWrapper(const std::string& runDir, const std::string& entryCommand);

// Writes runDir's contents to standard output as a gzip-compressed tar archive.
std::string fetchCommand(const std::string& runDir);

// Removes runDir and its uploaded archive.
std::string removeCommand(const std::string& runDir);

// Kills every process working inside runDir, together with the rest of its ssh
// session (children that moved elsewhere included): without a terminal, the
// remote program goes on after its ssh has gone.
std::string stopRunCommand(const std::string& runDir);

// The text as the inside of a double-quoted shell word that yields it exactly.
std::string insideDoubleQuotes(const std::string& text);
