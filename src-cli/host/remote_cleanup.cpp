/*
 * Sends the host one silent command that removes a run's folder and its side files, ignoring the
 * outcome.
 */
#include "host/remote_cleanup.h"

#include "host/remote_commands.h"

namespace korvane {

void removeRemoteFiles(RemoteHost& host, const std::string& runDir) {
  // The run's result is discarded, so a failed removal leaves the files in place and reports
  // nothing.
  static_cast<void>(
      host.run(removeCommand(runDir), RemoteWiring::SilentWiring, {}, OnInterrupt::Finish));
}

}  // namespace korvane
