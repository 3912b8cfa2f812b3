// Link targets as the archive stores them, from the targets Windows links hold.
#include "link_target_cases.h"

namespace korvane {

namespace {

// Each row gives the link's full Windows path, its name in the archive, the target the link holds,
// and the target expected in the archive, or nullptr where none is stored.
TEST(LinkTargetWin32, RelativeWithSlashesAndInsideTheWorkspace) {
  // Drive letters and folder names match regardless of case. A different drive, a sibling folder
  // sharing a prefix, a rooted path without a drive, a drive-relative "C:b", or a share the link
  // is not on all leave nothing stored.
  expectLinkTargets({
      {"C:\\w\\proj\\a", "a", "b.txt", "b.txt"},
      {"C:\\w\\proj\\sub\\a", "sub/a", "..\\data\\b.txt", "../data/b.txt"},
      {"C:\\w\\proj\\sub\\a", "sub/a", "C:\\w\\proj\\data\\x.csv", "../data/x.csv"},
      {"C:\\w\\proj\\sub\\a", "sub/a", "c:\\W\\Proj\\data", "../data"},
      {"C:\\w\\proj\\a", "a", "sub/x", "sub/x"},
      {"C:\\w\\proj\\a", "a", "C:\\w\\proj", "."},
      {"C:\\w\\proj\\sub\\a", "sub/a", "..\\..\\proj\\b", "../b"},
      {"\\\\srv\\share\\proj\\a", "a", "\\\\srv\\share\\proj\\x", "x"},
      {"C:\\w\\proj\\a", "a", "D:\\w\\proj\\b", nullptr},
      {"C:\\w\\proj\\a", "a", "C:\\w\\other\\b", nullptr},
      {"C:\\w\\proj\\a", "a", "C:\\w\\project\\b", nullptr},
      {"C:\\w\\proj\\a", "a", "..\\..\\Windows", nullptr},
      {"C:\\w\\proj\\a", "a", "\\w\\proj\\b", nullptr},
      {"C:\\w\\proj\\a", "a", "C:b", nullptr},
      {"C:\\w\\proj\\a", "a", "\\\\srv\\share\\proj\\x", nullptr},
  });
}

}  // namespace

}  // namespace korvane
