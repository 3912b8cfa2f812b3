/*
 * Decides whether the script an entry command would run holds a CRLF. windowsLineEndsRefusal maps
 * the start of the command to a local script path. headOf reads at most the first kLooked bytes of
 * that script, and a CRLF found there yields the refusal text.
 */
#include "run/line_ends.h"

#include "os/files.h"

namespace korvane {

namespace {

constexpr std::size_t kLooked = 64 * 1024;

// The first bytes of the file; empty when it cannot be read.
std::string headOf(const std::string& path) {
  Result<UniqueFile> file = openForReading(path);
  if (!file) return {};
  std::string head(kLooked, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    std::int64_t n = readSome(file->get(), head.data() + got, head.size() - got);
    // Zero means end of file and a negative count means a read error; either one stops the loop,
    // keeping what was read so far.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

}  // namespace

std::optional<std::string> windowsLineEndsRefusal(const std::string& absolutePath, bool isFolder,
                                                  const std::string& command) {
  std::string script;
  bool needsShebang = false;
  if (isFolder && command.starts_with("bash run.sh")) {
    script = joinPath(absolutePath, "run.sh");
  } else if (!isFolder && command.starts_with("bash ")) {
    script = absolutePath;
  } else if (!isFolder && command.starts_with("./")) {
    script = absolutePath;
    needsShebang = true;
  }
  if (script.empty()) return std::nullopt;
  std::string head = headOf(script);
  // A file run as ./name without a shebang is not taken as a bash script, so its line ends are not
  // checked.
  if (needsShebang && !head.starts_with("#!")) return std::nullopt;
  if (head.find("\r\n") == std::string::npos) return std::nullopt;
  return baseName(script) +
         " has Windows line ends (CRLF), which bash on the GPU host would misrun: save it with "
         "LF line ends (for a git checkout: git config core.autocrlf input, then check it out "
         "again)";
}

}  // namespace korvane
