/*
 * Checks the path helpers against fixed cases: cleanPath drops repeated separators and "."
 * segments, resolves ".." without climbing above the root, and turns an empty path into ".".
 */
#include "files.h"

#include <gtest/gtest.h>

TEST(Files, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/..", "/"},  {"a/../..", ".."},
      {"", "."},          {"./", "."},             {"/", "/"},    {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Files, BaseAndParent) {
  EXPECT_EQ(baseName("/w/proj/data.csv"), "data.csv");
  EXPECT_EQ(parentFolder("/w/proj/data.csv"), "/w/proj");
  EXPECT_EQ(parentFolder("/data.csv"), "/");
  EXPECT_EQ(absolutePath("/x/./y/"), "/x/y");
}
