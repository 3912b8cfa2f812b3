// The run: one run of the command, from its argument vector to its exit
// status, step by step. The ssh invocations are the remote host's
// (remote_host.h), the command lines sent there are remote_commands.h's, and
// the results' fetch and merge are results_fetch.h's. What the run reaches of
// the world (the console, the clock, the service, the home folder, the
// interrupts, the host) comes in through RunWorld, so that whole runs can be
// driven by tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/remote_commands.h"
#include "host/remote_host.h"
#include "host/run_follower.h"
#include "os/console.h"
#include "os/environment.h"
#include "service/http.h"
#include "service/service_client.h"
#include "ui/progress.h"

namespace korvane {

// How a run ended, as far as its exit status tells.
enum class Outcome {
  Succeeded,       // 0: the program succeeded and its results were merged
  ProgramStatus,   // the remote program's own exit status, passed through as it is
  Usage,           // 1: no target, an unknown option, or a path that is not there
  NoService,       // 69: no ticket: no service, no credit, or no usable host
  RunLost,         // 70: the run ended on the host without an exit status
  ResultsMissing,  // 74: results could not be fetched or merged
  OutOfReach,      // 75: the host stayed out of reach; the program runs on there
  TakenOver,       // 75: another korvane follows the run now; the program runs on there
  NotLoggedIn,     // 77: no token, one the service rejected, or no ssh key
  Interrupted,     // 130: Ctrl-C, or the end of the session
  HostFailed,      // 255: the GPU host could not be reached, or the upload failed
};

struct RunOutcome {
  Outcome outcome = Outcome::Succeeded;
  int programStatus = 0;  // ProgramStatus only
};

// The exit status of a run that ended so.
int exitStatus(const RunOutcome& outcome);

// Makes the remote host for a ticket; the real one is sshHost with the user's
// home folder.
using HostFactory = std::function<std::unique_ptr<RemoteHost>(const CliTicket&)>;

// The interrupts as the run sees them; the process's own (os/interrupt.h) by
// default.
class Interrupts {
 public:
  virtual ~Interrupts() = default;
  // Starts catching Ctrl-C and the end of the session, and lets writes into
  // a reader that has gone fail instead of ending the program.
  virtual void catchAll() = 0;
  virtual bool interrupted() = 0;
  // Whether a second interrupt has come: what is left is killed, not stopped.
  virtual bool interruptedAgain() = 0;
  virtual bool sessionEnding() = 0;
  // Whether the first interrupt ends the program at once (setExitOnInterrupt).
  virtual void exitAtOnce(bool atOnce) = 0;
};

// The process's own interrupts.
Interrupts& processInterrupts();

// The live syncs' interval for this platform: kSyncIntervalShared where ssh
// shares one connection between sessions, kSyncIntervalUnshared elsewhere.
std::chrono::milliseconds liveSyncInterval();

// What a run reaches of the world besides the host; each part must outlive
// the run.
struct RunWorld {
  Output* out = &consoleOutput();
  Output* errors = &consoleErrors();  // the remote program's own errors, and korvane's
  Clock* clock = &steadyClock();
  HttpTransport transport = sendHttp;
  std::string home = homeFolder();  // where .korvane is
  Interrupts* interrupts = &processInterrupts();
  // The follower's reconnection, the bound from reconnectBound(); and this
  // korvane's word on the host, a fresh one.
  FollowSettings follow = {.bound = reconnectBound(), .follower = randomSuffix()};
  // How often results come back while the run goes on (LiveSync): the
  // platform's interval; none: only at the end, as with --sync=off.
  std::optional<std::chrono::milliseconds> liveSync = liveSyncInterval();
  // The environment's variables (NO_COLOR, CLICOLOR_FORCE and TERM), empty
  // when unset.
  std::function<std::string(const char*)> environment = environmentValue;
};

// Runs the command for the argument vector (program path first) and returns
// the exit status, reaching the GPU host through the host that makeHost gives.
// korvane's own lines are drawn for where the output goes: animated and
// coloured on a terminal, plain lines on anything else, none at all with
// --quiet (failures then on the error output); --color, NO_COLOR (set and
// not empty), CLICOLOR_FORCE and TERM=dumb decide the colours.
int runCommand(const std::vector<std::string>& argv, const HostFactory& makeHost,
               const RunWorld& world = {});

// runCommand with the system's ssh.
int korvaneMain(const std::vector<std::string>& argv);

}  // namespace korvane
