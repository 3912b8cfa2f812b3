// Scripts that bash on the GPU host would misrun: a checkout with Windows line
// ends (CRLF) makes bash read each line with a carriage return at its end, so
// that commands fail one by one and the script may still end with status 0.
// The uploaded bytes are the user's own, so such a script is refused, never
// rewritten.
#pragma once

#include <optional>
#include <string>

namespace korvane {

// Why the entry that command runs (entryCommand's line for the file or
// folder at absolutePath) cannot run: the bash script it names (run.sh of a
// folder, a single x.sh, or a single file run as "./name" that starts with
// "#!") holds a CRLF in its first 64 KiB. Nothing when it can, or when the
// script cannot be read (the run then says why on the host).
std::optional<std::string> windowsLineEndsRefusal(const std::string& absolutePath, bool isFolder,
                                                  const std::string& command);

}  // namespace korvane
