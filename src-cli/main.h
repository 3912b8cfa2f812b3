// The driver: one run of the command, from its argument vector to its exit
// status. It owns the run's context and the one way of reaching the GPU host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "process.h"
#include "service_client.h"

// Exit statuses besides the remote program's own (passed through as they are).
inline constexpr int kExitUsage = 1;
inline constexpr int kExitInterrupted = 130;
inline constexpr int kExitNoService = 69;    // no ticket, or a ticket naming no usable host
inline constexpr int kExitResults = 74;      // results could not be fetched or unpacked
inline constexpr int kExitNotLoggedIn = 77;  // no token file
inline constexpr int kExitHost = 255;  // the GPU host could not be reached, or the upload failed

// What every step of one run reads.
struct RunContext {
  std::string token;
  CliTicket ticket;
  std::string target;  // the first argument exactly as typed
  std::string ExtraArgs;
  std::vector<std::string> SshBaseArgs;
};

// The arguments after the first, joined with single spaces.
std::string extraArgs(const std::vector<std::string>& argv);

// The thirteen arguments that every ssh invocation starts with, for the
// ticket's host and port and the user's home folder (empty when unknown).
std::vector<std::string> sshBaseArgs(const CliTicket& ticket, const std::string& home);

// The per-user file of GPU host keys seen so far.
std::string knownHostsPath(const std::string& home);

// How a remote invocation's standard streams are wired.
enum class RemoteWiring {
  ConsoleWiring,   // no input; output and errors on the program's own streams
  StreamInWiring,  // input from file until its end; output and errors discarded
  FileOutWiring,   // no input; output into file; errors discarded
  SilentWiring,    // no input; output and errors discarded
};

// Runs ssh with SshBaseArgs and the command line as one further argument, and
// waits for it. file is the input (StreamInWiring) or output (FileOutWiring).
ExitStatus runRemote(const RunContext& context, const std::string& commandLine, RemoteWiring wiring,
                     NativeFile file = kNoFile);

// Why ssh failed, in plain words, found by one more connection attempt that
// runs nothing and keeps ssh's own error output.
std::string diagnoseSsh(const RunContext& context, const ExitStatus& status);

// The remote working folder for a run started at unixTime: "/tmp/kv_" and the
// time modulo 100000, then "_" and a random suffix so concurrent runs never share it.
std::string remoteRunDir(std::int64_t unixTime, const std::string& suffix);

// A fresh random suffix of eight lower-case hexadecimal digits.
std::string randomSuffix();

// Runs the command for the argument vector (program path first) and returns
// the exit status.
int korvaneMain(const std::vector<std::string>& argv);
