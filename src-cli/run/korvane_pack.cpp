// korvane-pack [--manifest] [--workers N] <file_or_dir>: writes the archive
// that korvane would upload for the file or folder to standard output, e.g.
// korvane-pack proj | tar -tvzf -. For measuring: --workers asks for N
// compression workers instead of one per usable CPU, and --manifest records
// what was sent and the rest of the folder's entries as korvane does.
// korvane-pack --merge <archive.tar.gz> <dir> merges a result archive into
// dir as the results step does, with nothing recorded as sent, and prints the
// merge's report: for the merge's benchmarks.
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "os/child.h"
#include "os/environment.h"
#include "os/files.h"
#include "os/native_file.h"
#include "results/results_merge.h"
#include "ui/usage.h"
#include "upload/ignore_rules.h"
#include "upload/workspace_archive.h"

namespace korvane {
namespace {

// The --merge measuring hook: 0 when the archive was read to its end.
int mergeMain(const std::string& archivePath, const std::string& folder) {
  Result<UniqueFile> source = openForReading(archivePath);
  if (!source) {
    std::fprintf(stderr, "korvane-pack: %s\n", source.error().c_str());
    return 1;
  }
  TarReader archive(source->get());
  MergeReport report;
  Status merged =
      mergeResults(archive, UploadManifest{}, absolutePath(folder), MergeOptions{}, report);
  std::fputs(mergeReportLines(report).c_str(), stderr);
  if (!merged) {
    std::fprintf(stderr, "korvane-pack: %s\n", merged.error().c_str());
    return 1;
  }
  return 0;
}

int packMain(int argc, char** argv) {
  ignoreBrokenPipes();
  std::vector<std::string> args = programArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(packHelpText().c_str(), stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::fputs(versionText().c_str(), stdout);
    return 0;
  }
  if (args.size() == 3 && args[0] == "--merge") return mergeMain(args[1], args[2]);
  unsigned workers = compressionWorkers();
  bool usable = true;
  UploadManifest manifest;
  const bool recorded = !args.empty() && args[0] == "--manifest";
  if (recorded) args.erase(args.begin());
  if (args.size() == 3 && args[0] == "--workers") {
    const char* end = args[1].data() + args[1].size();
    auto [at, error] = std::from_chars(args[1].data(), end, workers);
    usable = error == std::errc() && at == end && workers > 0;
    args.erase(args.begin(), args.begin() + 2);
  }
  if (!usable || args.size() != 1) {
    std::fputs("usage: korvane-pack [--manifest] [--workers N] <file_or_dir>\n", stderr);
    return 1;
  }
  std::string path = absolutePath(args[0]);
  Result<FileInfo> status = fileStatus(path, true);
  if (!status) {
    std::fprintf(stderr, "korvane-pack: no such file or folder: %s\n", args[0].c_str());
    return 1;
  }
  Result<IgnoreRules> ignore = uploadIgnoreRules(*status, path);
  if (!ignore) {
    std::fprintf(stderr, "korvane-pack: %s\n", ignore.error().c_str());
    return 1;
  }
  ArchiveOptions options;
  options.ignore = std::move(*ignore);
  options.workers = workers;
  if (recorded) options.manifest = &manifest;
  // The archive goes out as korvane's goes to ssh: a pipe read by another
  // program takes it in large writes, not in 64 KiB ones.
  widenPipe(standardOutputFile());
  produceArchive(UniqueFile(standardOutputFile()), *status, path, options);
  return 0;
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  return korvane::packMain(argc, argv);
}
