// The GPU host as a run reaches it: every ssh invocation, its argument list,
// and why a connection failed. The run's steps talk to a RemoteHost, so their
// tests can put a fake host in the place of ssh.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "service_client.h"

// How a remote invocation's standard streams are wired.
enum class RemoteWiring {
  ConsoleWiring,   // no input; output and errors on the program's own streams
  StreamInWiring,  // input from file until its end; output and errors discarded
  FileOutWiring,   // no input; output into file; errors discarded
  SilentWiring,    // no input; output and errors discarded
};

// Whether the first Ctrl-C stops a remote invocation, or lets it finish (the
// clean-up that an interrupted run still has to do).
enum class OnInterrupt { Stop, Finish };

class RemoteHost {
 public:
  virtual ~RemoteHost() = default;

  // Runs the shell command line on the host and waits for it. file is the
  // input (StreamInWiring) or output (FileOutWiring).
  virtual ExitStatus run(const std::string& commandLine, RemoteWiring wiring,
                         NativeFile file = kNoFile, OnInterrupt onInterrupt = OnInterrupt::Stop) = 0;

  // Why an invocation that ended with status failed, in plain words: the
  // connection's own failure when ssh could not start or gave up (status
  // 255), otherwise "exit status N".
  virtual std::string explainFailure(const ExitStatus& status) = 0;
};

// The arguments that every ssh invocation starts with, for the ticket's host
// and port and the user's home folder (empty when unknown); quiet adds "-q",
// which hides ssh's own messages.
std::vector<std::string> sshBaseArgs(const CliTicket& ticket, const std::string& home,
                                     bool quiet = true);

// The per-user file of GPU host keys seen so far.
std::string knownHostsPath(const std::string& home);

// The ticket's host reached through the system's ssh, with the user's key and
// known-hosts file in home.
std::unique_ptr<RemoteHost> sshHost(const CliTicket& ticket, const std::string& home);
