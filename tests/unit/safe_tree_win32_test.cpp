// The safe tree on Windows: folders held on their own handles, a missing entry
// told from one that cannot be read, files written aside and renamed over the
// old ones, links never gone through, and the names the merge refuses.
#include "os/safe_tree.h"

#include "win32_test_support.h"

namespace korvane {

namespace {

using namespace win32_test;

// The content of an open file, from its start.
std::string contentOf(Result<UniqueFile> file) {
  if (!file) return "<" + file.error() + ">";
  return readAll(file->get());
}

TEST(SafeTreeWin32, WritesReplaceWholeAndMissingIsNoError) {
  TempFolder scratch;
  writeFile(scratch.file("proj\\old.txt"), "old");
  makeFolders(scratch.file("proj\\sub"));
  Result<SafeFolder> root = SafeFolder::open(scratch.file("proj"));
  ASSERT_TRUE(root) << root.error();

  Result<std::optional<FileInfo>> missing = root->status("missing.txt");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
  Result<std::optional<FileInfo>> old = root->status("old.txt");
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->kind, EntryKind::Regular);

  Result<NewFile> made = root->createFile(0644);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->name.starts_with(".korvane-")) << made->name;
  ASSERT_TRUE(writeAll(made->file.get(), "new", 3));
  ASSERT_TRUE(setModificationTime(made->file.get(), 1700000000));
  made->file.reset();
  Status replaced = root->replace(made->name, "old.txt");
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(contentOf(root->openFile("old.txt")), "new");
  Result<std::optional<FileInfo>> now = root->status("old.txt");
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->mtimeSec, 1700000000);
  EXPECT_EQ(listFolder(scratch.file("proj")).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"old.txt", "sub"}));

  Status folder = root->makeFolder("made");
  ASSERT_TRUE(folder) << folder.error();
  Result<SafeFolder> child = root->child("made");
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(root->child("old.txt"));
  EXPECT_FALSE(root->child("missing"));
  EXPECT_FALSE(root->openFile("sub"));
  EXPECT_FALSE(root->makeFolder("sub"));

  Status removed = root->remove("old.txt");
  ASSERT_TRUE(removed) << removed.error();
  Result<std::optional<FileInfo>> gone = root->status("old.txt");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(root->remove("old.txt"));
}

// A held folder can be neither renamed nor removed while the merge works in it.
// Wine does not keep a folder's sharing mode against a rename.
TEST(SafeTreeWin32, AHeldFolderStaysWhereItIs) {
  if (underWine()) GTEST_SKIP() << "Wine renames a folder that is held without delete sharing";
  TempFolder scratch;
  makeFolders(scratch.file("proj\\sub"));
  Result<SafeFolder> root = SafeFolder::open(scratch.file("proj"));
  ASSERT_TRUE(root) << root.error();
  Result<SafeFolder> sub = root->child("sub");
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_FALSE(MoveFileExW(widePath(scratch.file("proj\\sub")).c_str(),
                           widePath(scratch.file("proj\\moved")).c_str(), 0));
  EXPECT_FALSE(RemoveDirectoryW(widePath(scratch.file("proj\\sub")).c_str()));
}

// A folder link inside the tree is never gone through, and removing it takes
// the link alone. Skipped where this system makes no symbolic links for the
// user, or (as Wine 8 does) makes one that it then cannot find.
TEST(SafeTreeWin32, FolderLinksAreNotFollowed) {
  TempFolder scratch;
  writeFile(scratch.file("outside\\secret.txt"), "secret");
  makeFolders(scratch.file("proj"));
  const std::wstring link = widePath(scratch.file("proj\\escape"));
  if (!CreateSymbolicLinkW(
          link.c_str(), widePath(scratch.file("outside")).c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "no symbolic link: " << win32ErrorText(GetLastError());
  Result<FileInfo> made = fileStatus(scratch.file("proj\\escape"), false);
  if (!made || made->kind != EntryKind::Symlink)
    GTEST_SKIP() << "the symbolic link made is not found as one: " << errorOf(made);
  Result<SafeFolder> root = SafeFolder::open(scratch.file("proj"));
  ASSERT_TRUE(root) << root.error();
  Result<SafeFolder> through = root->child("escape");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), scratch.file("proj\\escape") + " is a link");
  EXPECT_FALSE(root->openFile("escape"));
  Status removed = root->remove("escape");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(readFile(scratch.file("outside\\secret.txt")), "secret");
  EXPECT_FALSE(root->createLink("..\\outside"));
}

TEST(SafeTreeWin32, NamesWindowsCannotHold) {
  struct Case {
    const char* name;
    const char* why;  // empty: the name can be made
  } cases[] = {
      {"main.py", ""},
      {"auxiliary.h", ""},
      {"con-figure", ""},
      {"com10", ""},
      {"\xc3\xa9t\xc3\xa9", ""},
      {"aux.h", "a device name"},
      {"CON", "a device name"},
      {"nul .txt", "a device name"},
      {"com0", "a device name"},
      {"Lpt9.log", "a device name"},
      {"lpt\xc2\xb9", "a device name"},
      {"conout$", "a device name"},
      {"trail.", "a name that Windows cannot hold"},
      {"space ", "a name that Windows cannot hold"},
      {"a:b", "a name that Windows cannot hold"},
      {"tab\there", "a name that Windows cannot hold"},
      {"..", "not a name"},
      {"\xff.bin", "a name that is not UTF-8"},
      {"GIT~1", "a name that Windows may take for another entry's short name"},
      {"run~2.log", "a name that Windows may take for another entry's short name"},
      {"backup~", ""},
      {"~x.txt", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(badEntryName(c.name).value_or(""), c.why) << c.name;
}

}  // namespace

}  // namespace korvane
