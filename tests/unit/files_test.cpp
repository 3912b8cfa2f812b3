#include "os/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace korvane {

namespace {

// The path written with "/" as it comes out on this platform.
std::string native(std::string path) {
  std::replace(path.begin(), path.end(), '/', pathSeparator());
  return path;
}

}  // namespace

TEST(Files, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/..", "/"},       {"a/../..", ".."},
      {"", "."},          {"./", "."},
      {"/", "/"},         {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), native(c.out)) << c.in;
}

TEST(Files, BaseAndParent) {
  EXPECT_EQ(baseName("/w/proj/data.csv"), "data.csv");
  EXPECT_EQ(parentFolder("/w/proj/data.csv"), native("/w/proj"));
  EXPECT_EQ(parentFolder("/data.csv"), native("/"));
  // On Windows a root-relative path lands on the current folder's drive.
  EXPECT_EQ(absolutePath("/x/./y/"), joinPath(absolutePath("/"), native("x/y")));
}

}  // namespace korvane
