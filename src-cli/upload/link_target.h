// Symbolic links as the GPU host should see them. A link's target is stored
// in the archive relative to the link's own folder with "/" between its names,
// so that it resolves on the host as it does locally whatever the local
// system writes (a Windows link holds "C:\proj\data" or "..\data").
#pragma once

#include <string>

#include "base/result.h"

namespace korvane {

// The archived target of the link at linkPath (absolute, as walked), whose
// member name is memberName (its path below the workspace folder, "/" between
// names), given the target text the link holds. An error when the target is
// empty, lies outside the workspace folder or names no folder of its own (a
// drive-relative "C:x" or root-relative "\x" target on Windows): such a link
// would dangle on the host, or reach what the host keeps outside the run.
Result<std::string> portableLinkTarget(const std::string& linkPath, const std::string& memberName,
                                       const std::string& target);

}  // namespace korvane
