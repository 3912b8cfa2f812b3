// The results merge on Windows: names compared as the file system compares
// them (without letter case, short names), and names Windows cannot hold kept
// on the host rather than dropped.
#include "results/results_merge.h"

#include "archive_test_support.h"
#include "win32_test_support.h"

namespace korvane {

using namespace archive_test;

TEST(ResultsMergeWin32, NamesAsTheFileSystemSeesThem) {
  TempFolder scratch;
  const std::string local = scratch.file("proj");
  writeFile(scratch.file("proj\\.git\\config"), "[core]\n");
  writeFile(scratch.file("proj\\Data.csv"), "mine\n");
  UniqueFile source = openBytes(scratch, gzipped(rawTar({{".GIT/hooks/pre-commit", '0', "evil\n"},
                                                         {"NODE_MODULES/x.js", '0', "evil\n"},
                                                         {".Venv/bin/activate", '0', "evil\n"},
                                                         {"GIT~1/config", '0', "evil\n"},
                                                         {"con.txt", '0', "r\n"},
                                                         {"epoch:1.txt", '0', "r\n"},
                                                         {"name.", '0', "r\n"},
                                                         {"Out.txt", '0', "first\n"},
                                                         {"out.txt", '0', "second\n"},
                                                         {"data.csv", '0', "run\n"},
                                                         {"ok.txt", '0', "ok\n"}})));
  TarReader reader(source.get());
  MergeReport report;
  UploadManifest nothingSent;
  Status merged = mergeResults(reader, nothingSent, local, MergeOptions{}, report);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(report.leftOut, 3u);
  EXPECT_FALSE(fileStatus(scratch.file("proj\\.git\\hooks"), false));
  EXPECT_FALSE(fileStatus(scratch.file("proj\\node_modules"), false));
  EXPECT_FALSE(fileStatus(scratch.file("proj\\.venv"), false));
  EXPECT_EQ(readFile(scratch.file("proj\\.git\\config")), "[core]\n");
  std::vector<std::string> refused;
  for (const RefusedEntry& r : report.refused) refused.push_back(r.path);
  EXPECT_EQ(refused, (std::vector<std::string>{"GIT~1/config", "con.txt", "epoch:1.txt", "name.",
                                               "out.txt"}));
  EXPECT_FALSE(allPlaced(report));
  EXPECT_EQ(readFile(scratch.file("proj\\Out.txt")), "first\n");
  // The local Data.csv is the same entry as the run's data.csv: kept, and the
  // run's copy beside it.
  EXPECT_EQ(readFile(scratch.file("proj\\Data.csv")), "mine\n");
  EXPECT_EQ(readFile(scratch.file("proj\\data.csv.korvane-run")), "run\n");
  EXPECT_EQ(readFile(scratch.file("proj\\ok.txt")), "ok\n");
}

}  // namespace korvane
