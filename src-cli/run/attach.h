// The runs this machine left on GPU hosts, as korvane --attach and korvane
// --runs meet them: which record an attach rejoins, the list with each run's
// state on its host, and the lines that name the way back to a run.
#pragma once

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

// korvane --runs: the runs with records, newest first, each with its state
// after a short look at its host (running, finished with results waiting,
// ended without an exit status, gone, out of reach) and the command that
// rejoins it. Returns the exit status: 0.
int listRuns(const std::string& home, const HostFactory& makeHost, Output& out);

}  // namespace korvane
