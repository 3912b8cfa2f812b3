/*
 * Lists, finds and names the runs that this machine recorded on GPU hosts. recordToAttach picks
 * the named run's record, or the first readable one in recordedRuns' order. listRuns builds each
 * run's lines through RunLines: up to kRunsLookers threads claim runs by an atomic counter and
 * probe their hosts, while the calling thread writes the lines in run order, waiting on a
 * condition variable until each one is ready. stateOf turns a probe's exit code into the state
 * shown.
 */
#include "run/attach.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "host/remote_commands.h"
#include "os/files.h"

namespace korvane {

namespace {

// What the list says of a run whose host answered the probe with code.
std::string stateOf(const ExitStatus& probe) {
  // A probe whose ssh never started, or whose code probedRun does not map, counts as out of reach.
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
      // Gone falls through to the return after the switch, which also answers any value outside
      // the listed cases.
      break;
  }
  return "gone from the GPU host";
}

// The ticket is built from the record alone, with only Host and SSHPort set, so no service is
// asked for one.
CliTicket ticketOf(const RunRecord& record) {
  CliTicket ticket;
  ticket.Host = record.host;
  ticket.SSHPort = record.port;
  return ticket;
}

// The list's lines for one run, its host looked at.
std::string runLines(const std::string& home, const std::string& run, const HostFactory& makeHost) {
  Result<RunRecord> record = readRunRecord(home, run, false);
  // An unreadable record still gets its own line, so it does not hide the runs after it.
  if (!record) return run + "  unusable record: " + record.error() + "\n";
  std::unique_ptr<RemoteHost> host = makeHost(ticketOf(*record));
  ExitStatus probe = host->look(probeRunCommand(record->runDir), kRunsConnectLimit);
  return run + "  " + stateOf(probe) + "  on " + record->host + ":" + std::to_string(record->port) +
         ", from " + record->localTarget + "\n    " + attachCommand(run) + "\n";
}

// The lines of every run, made side by side and handed out in order.
class RunLines {
 public:
  RunLines(const std::string& home, const std::vector<std::string>& runs,
           const HostFactory& makeHost)
      : home_(home),
        runs_(runs),
        makeHost_(makeHost),
        lines_(runs.size()),
        ready_(runs.size(), false) {}

  // Makes lines until none is left, from any number of threads.
  void make() {
    // Because next_++ is atomic, each index goes to exactly one thread, and a thread stops at its
    // first index past the end. The host is probed outside the lock; only the store takes mu_.
    for (std::size_t i; (i = next_++) < runs_.size();) {
      std::string lines = runLines(home_, runs_[i], makeHost_);
      std::lock_guard<std::mutex> lock(mu_);
      lines_[i] = std::move(lines);
      ready_[i] = true;
      // take may be waiting on any index, so every store wakes it to check its own flag again.
      cv_.notify_all();
    }
  }

  // The lines of run i, once they are made.
  std::string take(std::size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ready_[i]; });
    // The lines are moved out, since listRuns takes each index exactly once.
    return std::move(lines_[i]);
  }

 private:
  // These are references, so the constructor's arguments must outlive the object, as they do
  // inside listRuns.
  const std::string& home_;
  const std::vector<std::string>& runs_;
  const HostFactory& makeHost_;
  std::atomic<std::size_t> next_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<bool> ready_;
};

}  // namespace

Result<RunRecord> recordToAttach(const std::string& home, const std::optional<std::string>& name) {
  if (name) {
    if (std::optional<std::string> why = badRunName(*name)) return fail(*why);
    // Checking that the record file exists first gives a missing run its own message instead of a
    // read error.
    if (!fileStatus(joinPath(runRecordsFolder(home), *name + ".json"), false))
      return fail("this machine left no run named " + *name +
                  " on a GPU host (see korvane --runs)");
    return readRunRecord(home, *name);
  }
  // With no name given, unreadable records are skipped and the first one that reads wins.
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
  RunLines lines(home, runs, makeHost);
  std::vector<std::jthread> lookers;
  // Never more threads than runs, and never more than kRunsLookers.
  for (std::size_t i = 0; i < std::min(runs.size(), kRunsLookers); ++i) {
    try {
      lookers.emplace_back([&lines] { lines.make(); });
    } catch (const std::system_error&) {
      // The threads already running keep claiming indexes until none is left, so fewer threads
      // only make the list slower.
      break;  // those started make every line
    }
  }
  // With no thread started, the caller makes every line itself; otherwise take would wait forever.
  // The jthreads join when lookers goes out of scope.
  if (lookers.empty()) lines.make();
  for (std::size_t i = 0; i < runs.size(); ++i) out.write(lines.take(i));
  return 0;
}

}  // namespace korvane
