#include "host/remote_host.h"

namespace korvane {

// Windows's ssh.exe cannot share one connection between invocations, so each
// makes its own.
Result<std::string> makeSharingFolder(const std::string&) {
  return fail("ssh on this system cannot share connections");
}

const char* emptySshConfig() {
  return "NUL";
}

bool sharesConnections() {
  return false;
}

}  // namespace korvane
