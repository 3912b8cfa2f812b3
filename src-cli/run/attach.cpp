#include "run/attach.h"

#include "host/remote_commands.h"
#include "os/files.h"

namespace korvane {

namespace {

// What the list says of a run whose host answered the probe with code.
std::string stateOf(const ExitStatus& probe) {
  std::optional<ProbedRun> state = probe.started ? probedRun(probe.code) : std::nullopt;
  if (!state) return "out of reach (the GPU host does not answer)";
  switch (*state) {
    case ProbedRun::Running:
      return "running";
    case ProbedRun::Finished:
      return "finished, results waiting";
    case ProbedRun::Lost:
      return "ended without an exit status, results waiting";
    case ProbedRun::Gone:
      break;
  }
  return "gone from the GPU host";
}

CliTicket ticketOf(const RunRecord& record) {
  CliTicket ticket;
  ticket.Host = record.host;
  ticket.SSHPort = record.port;
  return ticket;
}

}  // namespace

Result<RunRecord> recordToAttach(const std::string& home, const std::optional<std::string>& name) {
  if (name) {
    if (std::optional<std::string> why = badRunName(*name)) return fail(*why);
    if (!fileStatus(joinPath(runRecordsFolder(home), *name + ".json"), false))
      return fail("this machine left no run named " + *name +
                  " on a GPU host (see korvane --runs)");
    return readRunRecord(home, *name);
  }
  for (const std::string& run : recordedRuns(home)) {
    if (Result<RunRecord> record = readRunRecord(home, run)) return record;
  }
  return fail("this machine left no run on a GPU host");
}

std::string attachCommand(const std::string& name) {
  return "korvane --attach " + name;
}

void mentionRunsLeftIn(const std::string& home, const std::string& localTarget, Output& out) {
  for (const std::string& run : recordedRuns(home)) {
    Result<RunRecord> record = readRunRecord(home, run, false);
    if (record && record->localTarget == localTarget) {
      out.write("a run started here is still on the GPU host: " + attachCommand(run) + "\n");
    }
  }
}

int listRuns(const std::string& home, const HostFactory& makeHost, Output& out) {
  const std::vector<std::string> runs = recordedRuns(home);
  if (runs.empty()) {
    out.write("This machine left no run on a GPU host.\n");
    return 0;
  }
  for (const std::string& run : runs) {
    Result<RunRecord> record = readRunRecord(home, run, false);
    if (!record) {
      out.write(run + "  unusable record: " + record.error() + "\n");
      continue;
    }
    std::unique_ptr<RemoteHost> host = makeHost(ticketOf(*record));
    ExitStatus probe = host->run(probeRunCommand(record->runDir), RemoteWiring::SilentWiring);
    out.write(run + "  " + stateOf(probe) + "  on " + record->host + ":" +
              std::to_string(record->port) + ", from " + record->localTarget + "\n    " +
              attachCommand(run) + "\n");
  }
  return 0;
}

}  // namespace korvane
