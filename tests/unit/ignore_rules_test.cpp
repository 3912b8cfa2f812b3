#include "upload/ignore_rules.h"

#include <gtest/gtest.h>

#include <string>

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
