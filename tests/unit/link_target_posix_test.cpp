// Link targets as the archive stores them, on POSIX paths.
#include "link_target_cases.h"

namespace korvane {

namespace {

TEST(LinkTarget, RelativeToTheLinkAndInsideTheWorkspace) {
  expectLinkTargets({
      {"/w/proj/a", "a", "b.txt", "b.txt"},
      {"/w/proj/sub/a", "sub/a", "../b.txt", "../b.txt"},
      {"/w/proj/sub/a", "sub/a", "/w/proj/data/x.csv", "../data/x.csv"},
      {"/w/proj/sub/a", "sub/a", "/w/proj/sub", "."},
      {"/w/proj/sub/a", "sub/a", "..", ".."},
      {"/w/proj/sub/a", "sub/a", "./c/../d//e/", "d/e"},
      {"/w/proj/a", "a", "/w/proj", "."},
      {"/w/proj/a", "a", "../proj/b", "b"},
      {"/w/proj/a", "a", "../other/b", nullptr},
      {"/w/proj/a", "a", "/etc/passwd", nullptr},
      {"/w/proj/a", "a", "/w/projects/b", nullptr},
      {"/w/proj/sub/a", "sub/a", "../../proj2", nullptr},
      {"/w/proj/a", "a", "", nullptr},
      // A backslash is a character of a POSIX name, not a separator.
      {"/w/proj/a", "a", "..\\x", "..\\x"},
      // The archive of the root "/" itself.
      {"/a", "a", "/etc/x", "etc/x"},
  });
}

}  // namespace

}  // namespace korvane
