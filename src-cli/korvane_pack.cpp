// korvane-pack <file_or_dir>: writes the archive that korvane would upload for
// the file or folder to standard output, e.g. korvane-pack proj | tar -tvzf -
#include <cstdio>
#include <string>

#include "files.h"
#include "ignore_rules.h"
#include "process.h"
#include "usage.h"
#include "workspace_archive.h"

int main(int argc, char** argv) {
  ignoreBrokenPipes();
  // With no argument first is empty; --help, -h and --version count only as the sole argument, so
  // "korvane-pack --help x" gets the usage line.
  std::string first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::fputs(packHelpText().c_str(), stdout);
    return 0;
  }
  if (argc == 2 && first == "--version") {
    std::fputs(versionText().c_str(), stdout);
    return 0;
  }
  if (argc != 2) {
    std::fputs("usage: korvane-pack <file_or_dir>\n", stderr);
    return 1;
  }
  std::string path = absolutePath(argv[1]);
  std::optional<FileInfo> status = fileStatus(path, true);
  if (!status) {
    std::fprintf(stderr, "korvane-pack: no such file or folder: %s\n", argv[1]);
    return 1;
  }
  // The same ignore rules that korvane's upload applies to this file or folder, so the listing
  // shows what would be sent.
  Result<IgnoreRules> ignore = uploadIgnoreRules(*status, path);
  if (!ignore) {
    std::fprintf(stderr, "korvane-pack: %s\n", ignore.error().c_str());
    return 1;
  }
  ArchiveOptions options;
  options.ignore = std::move(*ignore);
  // Standard output, taken as a UniqueFile, is where produceArchive writes the archive.
  produceArchive(UniqueFile(standardOutputFile()), *status, path, options);
  return 0;
}
