// The GPU host as a run reaches it: every ssh invocation, its argument list,
// and why a connection failed. The run's steps talk to a RemoteHost, so their
// tests can put a fake host in the place of ssh.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "os/child.h"
#include "service/service_client.h"

namespace korvane {

// How a remote invocation's standard streams are wired.
enum class RemoteWiring {
  ConsoleWiring,      // no input; output and errors on the program's own streams
  StreamInWiring,     // input from files.input until its end; output and errors discarded
  FileOutWiring,      // no input; output into files.output; errors discarded
  StreamInOutWiring,  // input from files.input until its end; output into files.output;
                      // errors discarded
  SilentWiring,       // no input; output and errors discarded
};

// The files that a remote invocation's wiring reads from and writes into.
struct RemoteFiles {
  NativeFile input = kNoFile;
  NativeFile output = kNoFile;
};

// A port of this machine's 127.0.0.1 forwarded, through an invocation's
// connection, to a port of the host's own localhost.
struct PortForward {
  int local = 0;   // 1 to 65535
  int remote = 0;  // 1 to 65535
  bool operator==(const PortForward&) const = default;
};

// Whether the first Ctrl-C stops a remote invocation, or lets it finish (the
// clean-up that an interrupted run still has to do), or is carried as a word
// on its input once its caller says so (carryInterruptsAsWords, os/interrupt):
// a run's own session, as Stop until then, its ssh out of reach of the
// terminal's own Ctrl-C (a process group of its own).
enum class OnInterrupt { Stop, Finish, Words };

// The status ssh itself exits with when it could not connect or the connection
// broke; a remote program may exit with it too, which ssh then passes on.
inline constexpr int kSshFailed = 255;

// Whether an invocation's status is ssh's own failure (kSshFailed) as far as
// the status alone tells: a remote program's own 255 looks the same.
inline bool connectionFailed(const ExitStatus& status) {
  return status.started && status.code == kSshFailed;
}

// Whether an invocation failed as ssh does when the host refuses in a way
// that another attempt would not mend (its key has changed): status.error
// then says why.
inline bool refusedForGood(const ExitStatus& status) {
  return connectionFailed(status) && !status.error.empty();
}

class RemoteHost {
 public:
  virtual ~RemoteHost() = default;

  // Runs the shell command line on the host and waits for it, its streams
  // wired to files as wiring says; a status that refusedForGood tells why. May be called from
  // several threads at once (the run's clean-up session opens while the run's own session still
  // sends the results): each call is a child of its own, on POSIX and on
  // Windows. Where connections are shared, a call made while none is open
  // yet may open a connection of its own beside the shared one. Only one
  // call at a time may pass OnInterrupt::Stop or Words: Ctrl-C stops the one child
  // that the program waits for in the foreground. The invocation forwards
  // the given ports for as long as its connection lasts (a shared connection
  // keeps them after it); a local port that cannot be listened on is passed
  // over, never the invocation's failure.
  virtual ExitStatus run(const std::string& commandLine, RemoteWiring wiring,
                         RemoteFiles files = {}, OnInterrupt onInterrupt = OnInterrupt::Stop,
                         const std::vector<PortForward>& forwards = {}) = 0;

  // Why an invocation that ended with status failed, in plain words: the
  // connection's own failure when ssh could not start or gave up
  // (kSshFailed), otherwise "exit status N".
  virtual std::string explainFailure(const ExitStatus& status) = 0;

  // A quick look: runs the command line with nothing wired, as run() does
  // with SilentWiring and OnInterrupt::Finish, but gives up on a host that
  // has not answered within connectLimit, which then fails as one out of
  // reach does (kSshFailed).
  virtual ExitStatus look(const std::string& commandLine, std::chrono::seconds connectLimit) = 0;

  // Whether the host answers within limit: one attempt to connect that runs
  // nothing, for a run that must not wait long for a host out of reach.
  bool reachable(std::chrono::seconds limit) { return look("true", limit).ok(); }
};

// The folder every ssh invocation runs in: .korvane in the user's home folder
// (relative to the current folder when the home folder is unknown). The key,
// the known-hosts file and the shared connection's socket are named relative
// to it, so that nothing of the home folder's name (spaces, quotes, "%", "$")
// reaches ssh, which splits option values at white space and quotes and
// expands "%" and "${" in paths.
std::string sshFolder(const std::string& home);

// The options that every ssh invocation starts with, for the ticket's host and
// port, run in sshFolder: trust on first use, only the run's own key, never a
// prompt. quiet adds "-q", which hides ssh's own messages. The destination and
// command follow "--", so that neither can be read as an option.
std::vector<std::string> sshBaseArgs(const CliTicket& ticket, bool quiet = true);

// The argument vector of one ssh invocation: ssh, extra options, the base
// options, "--", the destination and the command line. ssh keeps an option's
// first value, so an extra option wins over a base one.
std::vector<std::string> sshCommand(const CliTicket& ticket, bool quiet,
                                    const std::vector<std::string>& extraOptions,
                                    const std::string& commandLine);

// The options that make AES-GCM ssh's first choice of cipher, from what
// `ssh -G` prints for the host with the configuration in force (configured)
// and with none (defaults): the defaults' AES-GCM ciphers first, then the rest
// of them in their order. Where the processor is the limit, AES-GCM with the
// processor's AES instructions costs about half of the default ChaCha20-Poly1305
// at each end. Nothing unless both name the same ciphers, so that a choice
// made in ssh_config (the user's or the system's) stays as it is, and nothing
// when either is unknown or the defaults hold no AES-GCM.
std::vector<std::string> cipherPreference(const std::string& configured,
                                          const std::string& defaults);

// The command a user can type to fetch runDir's contents by hand, with the
// run's key and known-hosts file, into the archive kv_results.tar.gz in the
// current folder. On Windows it goes through cmd, so that the archive is
// written unchanged from PowerShell too.
std::string handFetchCommand(const CliTicket& ticket, const std::string& home,
                             const std::string& runDir);

// The per-user file of GPU host keys seen so far.
std::string knownHostsPath(const std::string& home);

// The ticket's host reached through the system's ssh, with the user's key and
// known-hosts file in home. Where the platform's ssh can share one connection
// between invocations, every invocation of the run goes through one shared
// connection, whose socket sits in a private folder that lasts as long as the
// host: the connection is closed and the folder removed when it is destroyed.
std::unique_ptr<RemoteHost> sshHost(const CliTicket& ticket, const std::string& home);

// Connection sharing, the platform's part. Makes a private folder (mode 0700)
// inside folder for one shared connection's socket and returns its name
// relative to folder; an error where the platform's ssh cannot share.
Result<std::string> makeSharingFolder(const std::string& folder);

// A configuration file that holds nothing, for `ssh -F` to read ssh's own
// defaults from.
const char* emptySshConfig();

// Whether the platform's ssh shares one connection between invocations, so
// that another session costs no handshake.
bool sharesConnections();

}  // namespace korvane
