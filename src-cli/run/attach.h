// The runs this machine left on GPU hosts, as korvane --attach and korvane
// --runs meet them: which record an attach rejoins, the list with each run's
// state on its host, and the lines that name the way back to a run.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "os/console.h"
#include "run/driver.h"
#include "run/run_record.h"

namespace korvane {

// The record that korvane --attach [name] rejoins: the named run's, or the
// newest one's when no name is given; an error saying why there is none.
Result<RunRecord> recordToAttach(const std::string& home, const std::optional<std::string>& name);

// The command that rejoins the run.
std::string attachCommand(const std::string& name);

// Writes one line on out for each run left on a host from localTarget, with
// the command that rejoins it.
void mentionRunsLeftIn(const std::string& home, const std::string& localTarget, Output& out);

// How long korvane --runs waits for a host to answer before it counts as
// out of reach: a host that answers at all does so well within it, even
// 200 ms away.
inline constexpr std::chrono::seconds kRunsConnectLimit{5};

// How many hosts korvane --runs looks at side by side, at the most.
inline constexpr std::size_t kRunsLookers = 8;

// korvane --runs: the runs with records, newest first, each with its state
// after a short look at its host (running, finished with results waiting,
// ended without an exit status, gone, out of reach; RemoteHost::look with
// kRunsConnectLimit) and the command that rejoins it. The hosts are looked at
// side by side, on up to kRunsLookers threads joined before it returns, and
// each run's lines are written as soon as those of the runs before it are.
// makeHost must be safe to call from several threads at once. Returns the
// exit status: 0.
int listRuns(const std::string& home, const HostFactory& makeHost, Output& out);

}  // namespace korvane
