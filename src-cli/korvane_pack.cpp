// korvane-pack <file_or_dir>: writes the archive that korvane would upload for
// the file or folder to standard output, e.g. korvane-pack proj | tar -tvzf -
#include <cstdio>
#include <string>

#include "files.h"
#include "child.h"
#include "workspace_archive.h"

int main(int argc, char** argv) {
  ignoreBrokenPipes();
  if (argc != 2) {
    std::fputs("usage: korvane-pack <file_or_dir>\n", stderr);
    return 1;
  }
  std::string path = absolutePath(argv[1]);
  Result<FileInfo> status = fileStatus(path, true);
  if (!status) {
    std::fprintf(stderr, "korvane-pack: no such file or folder: %s\n", argv[1]);
    return 1;
  }
  produceArchive(UniqueFile(standardOutputFile()), *status, path);
  return 0;
}
