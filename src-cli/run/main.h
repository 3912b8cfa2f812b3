// The run's steps: one run of the command, from its argument vector to its
// exit status. The ssh invocations are the remote host's (remote_host.h), the
// command lines sent there are remote_commands.h's, and the results' fetch and
// merge are results_fetch.h's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/remote_host.h"
#include "service/service_client.h"

namespace korvane {

// Exit statuses besides the remote program's own (passed through as they are).
inline constexpr int kExitUsage = 1;
inline constexpr int kExitInterrupted = 130;
inline constexpr int kExitNoService = 69;    // no ticket, or a ticket naming no usable host
inline constexpr int kExitResults = 74;      // results could not be fetched or merged
inline constexpr int kExitOutOfReach = 75;   // the host stayed out of reach; the program runs on
inline constexpr int kExitNotLoggedIn = 77;  // no token file, or one that cannot be read
inline constexpr int kExitHost = 255;  // the GPU host could not be reached, or the upload failed

// What every step of one run reads.
struct RunContext {
  std::string token;
  CliTicket ticket;
  std::string target;  // the first argument exactly as typed
  std::string ExtraArgs;
  RemoteHost* host = nullptr;  // the ticket's GPU host
};

// The arguments after the first, joined with single spaces.
std::string extraArgs(const std::vector<std::string>& argv);

// Makes the remote host for a ticket; the real one is sshHost with the user's
// home folder.
using HostFactory = std::function<std::unique_ptr<RemoteHost>(const CliTicket&)>;

// Runs the command for the argument vector (program path first) and returns
// the exit status, reaching the GPU host through the host that makeHost gives.
int runCommand(const std::vector<std::string>& argv, const HostFactory& makeHost);

// runCommand with the system's ssh.
int korvaneMain(const std::vector<std::string>& argv);

}  // namespace korvane
