// A table of link targets and what the archive stores for each, checked
// against portableLinkTarget; the POSIX and Windows tests give their own paths.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "upload/link_target.h"

namespace korvane {

struct LinkCase {
  const char* link;
  const char* member;
  const char* target;
  const char* archived;  // nullptr: left out
};

inline void expectLinkTargets(const std::vector<LinkCase>& cases) {
  for (const auto& c : cases) {
    auto got = portableLinkTarget(c.link, c.member, c.target);
    if (c.archived) {
      EXPECT_EQ(got.value_or("<left out>"), c.archived) << c.link << " -> " << c.target;
    } else {
      EXPECT_FALSE(got) << c.link << " -> " << c.target << " gave " << *got;
    }
  }
}

}  // namespace korvane
