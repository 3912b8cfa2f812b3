/*
 * Checks on POSIX that the run records folder is owner-only (0700) and that the record, offset and
 * base files in it are 0600. It then loosens the record and base files one at a time and expects
 * readRunRecord to refuse the run while either is writable by others. Each file is set back to
 * 0600 before the next is tried.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "os/files.h"
#include "run/run_record.h"
#include "test_support.h"

namespace korvane {

namespace {

// Only the fields a record needs to be written are set. The last part of runDir is the run name
// passed to the calls below.
RunRecord sample() {
  RunRecord record;
  record.host = "127.0.0.1";
  record.port = 22;
  record.runDir = "/tmp/kv_12345_ab12cd34";
  record.localTarget = "/work/project";
  return record;
}

}  // namespace

// The records are the user's alone: the folder 0700, each file 0600, and a
// record that others may change is not believed.
TEST(RunRecord, IsPrivateToTheUser) {
  TempFolder home;
  ASSERT_TRUE(writeRunRecord(home.path(), sample()));
  ASSERT_TRUE(writeShownOffset(home.path(), "kv_12345_ab12cd34", 1));
  const std::string folder = runRecordsFolder(home.path());
  EXPECT_EQ(fileStatus(folder, false)->mode, 0700u);
  EXPECT_EQ(fileStatus(joinPath(folder, "kv_12345_ab12cd34.json"), false)->mode, 0600u);
  EXPECT_EQ(fileStatus(joinPath(folder, "kv_12345_ab12cd34.shown"), false)->mode, 0600u);
  EXPECT_EQ(fileStatus(joinPath(folder, "kv_12345_ab12cd34.base"), false)->mode, 0600u);
  for (const char* file : {"kv_12345_ab12cd34.json", "kv_12345_ab12cd34.base"}) {
    const std::string path = joinPath(folder, file);
    // 0622 adds write bits for group and others. Setting it back to 0600 afterwards keeps each
    // file's check separate and lets the last read succeed.
    ASSERT_EQ(::chmod(path.c_str(), 0622), 0);
    Result<RunRecord> read = readRunRecord(home.path(), "kv_12345_ab12cd34");
    ASSERT_FALSE(read) << file;
    EXPECT_TRUE(contains(read.error(), "other users")) << read.error();
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  EXPECT_TRUE(readRunRecord(home.path(), "kv_12345_ab12cd34"));
}

}  // namespace korvane
