/*
 * Creates a new, uniquely named folder inside folder and returns only its name, or an error saying
 * why it failed.
 */
#include <stdlib.h>

#include "files.h"
#include "remote_host.h"

Result<std::string> makeSharingFolder(const std::string& folder) {
  // mkdtemp replaces the six X's in place, so the returned name is the folder actually created.
  std::string name = joinPath(folder, "ssh-XXXXXX");
  if (!::mkdtemp(name.data()))
    return fail("cannot create a folder in " + folder + ": " + lastErrorText());
  return baseName(name);
}
