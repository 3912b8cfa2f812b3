/*
 * The POSIX side of connection sharing: mkdtemp makes the socket's private folder, /dev/null
 * serves as the empty ssh configuration, and sharing is always on.
 */
#include <stdlib.h>

#include "host/remote_host.h"
#include "os/files.h"

namespace korvane {

Result<std::string> makeSharingFolder(const std::string& folder) {
  std::string name = joinPath(folder, "ssh-XXXXXX");
  // mkdtemp rewrites the XXXXXX in name in place, so name then holds the created folder, and only
  // its last part is returned.
  if (!::mkdtemp(name.data()))
    return fail("cannot create a folder in " + folder + ": " + lastErrorText());
  return baseName(name);
}

const char* emptySshConfig() {
  return "/dev/null";
}

bool sharesConnections() {
  return true;
}

}  // namespace korvane
