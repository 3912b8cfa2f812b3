#include "upload/ignore_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {

TEST(IgnoreRules, ParsedRules) {
  IgnoreRules rules = parseIgnoreRules("!/a/b/\n\\!c\nd/\n/e\n");
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].glob, "a/b");
  EXPECT_TRUE(rules[0].negated && rules[0].folderOnly && rules[0].anchored);
  EXPECT_EQ(rules[1].glob, "\\!c");
  EXPECT_FALSE(rules[1].negated || rules[1].folderOnly || rules[1].anchored);
  EXPECT_EQ(rules[2].glob, "d");
  EXPECT_TRUE(rules[2].folderOnly && !rules[2].anchored);
  EXPECT_EQ(rules[3].glob, "e");
  EXPECT_TRUE(rules[3].anchored && !rules[3].folderOnly);
  EXPECT_TRUE(parseIgnoreRules("").empty());
  EXPECT_TRUE(parseIgnoreRules("\n# x\n  \n").empty());
}

// An ignore file saved as UTF-16 with its mark is read as the same text in
// UTF-8; one without a mark is taken as bytes.
TEST(IgnoreRules, ByteOrderMarksAndUtf16) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::vector<std::string> globs;
  } cases[] = {
      {"\xef\xbb\xbf*.log\n"s, {"*.log"}},
      {"\xff\xfe*\0.\0l\0o\0g\0\r\0\n\0d\0/\0"s, {"*.log", "d"}},
      {"\xfe\xff\0*\0.\0l\0o\0g\0\n\0d\0/"s, {"*.log", "d"}},
      // Beyond ASCII: e-acute, and U+1F600 as a surrogate pair.
      {"\xff\xfe\xe9\0\n\0\x3d\xd8\x00\xde"s, {"\xc3\xa9", "\xf0\x9f\x98\x80"}},
      // A lone surrogate and a last odd byte become U+FFFD.
      {"\xfe\xff\xd8\x00\0a\0\n\0b\0"s,
       {"\xef\xbf\xbd"
        "a",
        "b\xef\xbf\xbd"}},
      // A mark elsewhere, or marks of no kind, are bytes of the pattern.
      {"a\n\xef\xbb\xbf"
       "b\n"s,
       {"a",
        "\xef\xbb\xbf"
        "b"}},
      {"\xff\xff\n"s, {"\xff\xff"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> globs;
    for (const IgnoreRule& rule : parseIgnoreRules(c.bytes)) globs.push_back(rule.glob);
    EXPECT_EQ(globs, c.globs) << testing::PrintToString(c.bytes);
  }
  EXPECT_TRUE(globMatches("[a-\xff]", "\xe9"));
  EXPECT_FALSE(globMatches("[\x80-\xff]", "a"));
}

// Globs that make a naive backtracking matcher take exponential time finish
// at once here, with the right answer.
TEST(IgnoreRules, PathologicalGlobsStayQuick) {
  std::string text(60, 'a');
  EXPECT_FALSE(globMatches("*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
  EXPECT_TRUE(globMatches("*a*a*a*a*a*a*a*a*a*a*a*a*", text));
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "d/";
  EXPECT_FALSE(globMatches("**/d/**/d/**/d/**/d/**/x", deep + "y"));
  EXPECT_TRUE(globMatches("**/d/**/d/**/d/**/d/**/x", deep + "x"));
}

}  // namespace korvane
