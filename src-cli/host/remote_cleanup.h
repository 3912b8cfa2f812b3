// Removing a run's files from the GPU host once they are no longer needed, in
// a session of its own: where the run's own session could not (it broke, or
// the results came in a fetch made again), or a run that never got that far.
#pragma once

#include <string>

#include "host/remote_host.h"

namespace korvane {

// Removes the run's remote folder and the files beside it, in a session of its
// own. Ctrl-C does not stop this: it is what an interrupted run still has to do
// before it ends. Best effort: a removal that fails leaves the files, and the
// run goes on.
void removeRemoteFiles(RemoteHost& host, const std::string& runDir);

}  // namespace korvane
