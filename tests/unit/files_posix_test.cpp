// Opening a file as the walk saw it, against entries swapped in meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>

#include "archive_test_support.h"
#include "os/files.h"

namespace korvane {

using namespace archive_test;

namespace {

// Opens path as seen, and never waits long: were the open to wait on a named
// pipe, a writer opening the pipe after a few seconds releases it, and the
// test fails.
Result<UniqueFile> openPromptly(const std::string& path, const FileInfo& seen, bool followLinks) {
  auto opening =
      std::async(std::launch::async, [&] { return openFileAsSeen(path, seen, followLinks); });
  if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "opening " << path << " waited";
    int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  return opening.get();
}

}  // namespace

TEST(FilesPosix, OpensOnlyTheFileThatWasSeen) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& other)> change;
    const char* content;  // nullptr: refused
  } cases[] = {
      {"unchanged", [](auto&, auto&) {}, "original"},
      {"rewritten in place", [](auto& path, auto&) { writeFile(path, "rewritten, longer"); },
       "rewritten, longer"},
      {"renamed over by another file",
       [](auto& path, auto& other) { ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0); },
       nullptr},
      {"replaced by a link to another file",
       [](auto& path, auto& other) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
       },
       nullptr},
      {"replaced by a named pipe",
       [](auto& path, auto&) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
       },
       nullptr},
      {"replaced by a folder",
       [](auto& path, auto&) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
       },
       nullptr},
      {"removed", [](auto& path, auto&) { ASSERT_EQ(::unlink(path.c_str()), 0); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder scratch;
    std::string path = joinPath(scratch.path(), "data.bin");
    std::string other = joinPath(scratch.path(), "other.bin");
    writeFile(path, "original");
    writeFile(other, "another file's content");
    Result<FileInfo> seen = fileStatus(path, false);
    ASSERT_TRUE(seen);
    c.change(path, other);
    Result<UniqueFile> file = openPromptly(path, *seen, false);
    ASSERT_EQ(file.ok(), c.content != nullptr) << (file ? "" : file.error());
    if (file) {
      EXPECT_EQ(readAll(file->get()), c.content);
      EXPECT_EQ(::fcntl(static_cast<int>(file->get()), F_GETFL) & O_NONBLOCK, 0);
    }
  }
}

// Asked to follow links, it opens the file a link pointed to when it was
// seen, and nothing once the link points elsewhere.
TEST(FilesPosix, FollowsALinkOnlyToTheFileSeen) {
  TempFolder scratch;
  std::string link = joinPath(scratch.path(), "link.py");
  writeFile(joinPath(scratch.path(), "real.py"), "real");
  writeFile(joinPath(scratch.path(), "elsewhere.py"), "elsewhere");
  ASSERT_EQ(::symlink("real.py", link.c_str()), 0);
  Result<FileInfo> seen = fileStatus(link, true);
  ASSERT_TRUE(seen);
  Result<UniqueFile> file = openPromptly(link, *seen, true);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(readAll(file->get()), "real");
  EXPECT_FALSE(openPromptly(link, *seen, false)) << "a link opened without following links";
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere.py", link.c_str()), 0);
  EXPECT_FALSE(openPromptly(link, *seen, true));
}

}  // namespace korvane
