// korvane-pack <file_or_dir>: writes the archive that korvane would upload for
// the file or folder to standard output, e.g. korvane-pack proj | tar -tvzf -
#include <cstdio>
#include <string>

#include "environment.h"
#include "files.h"
#include "process.h"
#include "workspace_archive.h"

int main(int argc, char** argv) {
  ignoreBrokenPipes();
  std::vector<std::string> args = programArguments(argc, argv);
  if (args.size() != 2) {
    std::fputs("usage: korvane-pack <file_or_dir>\n", stderr);
    return 1;
  }
  std::string path = absolutePath(args[1]);
  std::optional<FileInfo> status = fileStatus(path, true);
  if (!status) {
    std::fprintf(stderr, "korvane-pack: no such file or folder: %s\n", args[1].c_str());
    return 1;
  }
  produceArchive(UniqueFile(standardOutputFile()), *status, path);
  return 0;
}
