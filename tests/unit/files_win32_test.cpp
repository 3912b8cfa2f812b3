// The file system on Windows: drive and share paths, modes from the read-only
// attribute, times, listing order, long and non-ASCII paths, and the home,
// temporary and unique files.
#include <aclapi.h>

#include "scoped_env.h"
#include "win32_test_support.h"

namespace korvane {

namespace {

using namespace win32_test;

TEST(FilesWin32, PathsWithDrivesAndShares) {
  struct Case {
    const char* in;
    const char* clean;
    const char* base;
    const char* parent;
  } cases[] = {
      {"C:\\work\\x", "C:\\work\\x", "x", "C:\\work"},
      {"C:/work//x/", "C:\\work\\x", "x", "C:\\work"},
      {"c:\\work\\.\\a\\..\\b", "c:\\work\\b", "b", "c:\\work"},
      {"C:\\..\\..\\x", "C:\\x", "x", "C:\\"},
      {"C:\\", "C:\\", "", "C:\\"},
      {"C:/", "C:\\", "", "C:\\"},
      {"C:x\\..\\..\\y", "C:..\\y", "y", "C:.."},
      {"C:", "C:", "", "C:"},
      {"\\\\srv\\share\\a\\..\\..\\b", "\\\\srv\\share\\b", "b", "\\\\srv\\share\\"},
      {"//srv/share/", "\\\\srv\\share\\", "", "\\\\srv\\share\\"},
      {"\\a\\..\\..", "\\", "", "\\"},
      {"data/raw/a.csv", "data\\raw\\a.csv", "a.csv", "data\\raw"},
      {"..\\x", "..\\x", "x", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
    EXPECT_EQ(parentFolder(c.in), c.parent) << c.in;
  }
  EXPECT_EQ(pathSeparator(), '\\');
  // A relative path is joined with the current folder and cleaned, and a share path drops its
  // trailing separator just as a drive path would.
  EXPECT_EQ(absolutePath("D:\\a\\..\\b"), "D:\\b");
  EXPECT_EQ(absolutePath("\\\\srv\\share\\x\\"), "\\\\srv\\share\\x");
  std::string here = currentFolder();
  // The current folder must sit on a drive letter, with a root such as "C:\" of three characters,
  // so that the relative cases below are compared against a plain drive path.
  ASSERT_EQ(pathRootLength(here), 3u) << here;
  EXPECT_EQ(absolutePath("sub/../file.py"), joinPath(here, "file.py"));
  EXPECT_EQ(absolutePath("."), cleanPath(here));
}

TEST(FilesWin32, ModeKindSizeAndTime) {
  TempFolder scratch;
  writeFile(scratch.file("run.sh"), "echo hi\n");
  // The 0444 mode asks for a read-only file; fileStatus has to report it back from the read-only
  // attribute.
  writeFile(scratch.file("locked.txt"), "x", 0444);

  auto writable = fileStatus(scratch.file("run.sh"), true);
  ASSERT_TRUE(writable);
  EXPECT_EQ(writable->kind, EntryKind::Regular);
  EXPECT_EQ(writable->mode, 0755u);  // run as a program on the host
  // "echo hi\n" is eight bytes.
  EXPECT_EQ(writable->size, 8u);
  auto readOnly = fileStatus(scratch.file("locked.txt"), false);
  ASSERT_TRUE(readOnly);
  // Only the read-only attribute decides the mode, so a locked file shows 0444 and a writable one
  // 0755.
  EXPECT_EQ(readOnly->mode, 0444u);
  auto folder = fileStatus(scratch.path(), true);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->kind, EntryKind::Folder);
  EXPECT_FALSE(fileStatus(scratch.file("missing"), true));

  // 2001-09-09 01:46:40.5 UTC, and a time before 1970 (1969-12-31 23:59:59.25).
  struct {
    std::int64_t ticks;
    std::int64_t sec;
    std::int64_t nsec;
  } times[] = {
      {116444736000000000 + 10000000000000000 + 5000000, 1000000000, 500000000},
      {116444736000000000 - 7500000, -1, 250000000},
  };
  for (const auto& t : times) {
    HANDLE h = CreateFileW(widePath(scratch.file("run.sh")).c_str(), FILE_WRITE_ATTRIBUTES, 0,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The 64-bit tick count is split into its low and high 32-bit halves.
    FILETIME ft{static_cast<DWORD>(t.ticks), static_cast<DWORD>(t.ticks >> 32)};
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    CloseHandle(h);
    auto info = fileStatus(scratch.file("run.sh"), true);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mtimeSec, t.sec);
    EXPECT_EQ(info->mtimeNsec, t.nsec);
  }
}

// A file is opened only while it is the one its status described: not once
// another file has been moved over it, nor when a folder stands there.
TEST(FilesWin32, OpensOnlyTheFileThatWasSeen) {
  TempFolder scratch;
  writeFile(scratch.file("data.bin"), "original");
  writeFile(scratch.file("other.bin"), "another file's content");
  auto seen = fileStatus(scratch.file("data.bin"), false);
  ASSERT_TRUE(seen);
  Result<UniqueFile> same = openFileAsSeen(scratch.file("data.bin"), *seen, false);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(readAll(same->get()), "original");
  // Closes the handle before the move, so only the status kept in seen still refers to the
  // original file.
  same->reset();
  ASSERT_TRUE(MoveFileExW(widePath(scratch.file("other.bin")).c_str(),
                          widePath(scratch.file("data.bin")).c_str(), MOVEFILE_REPLACE_EXISTING));
  // The same path now names another file, so the open is refused even though the name is
  // unchanged.
  EXPECT_FALSE(openFileAsSeen(scratch.file("data.bin"), *seen, false));
  makeFolders(scratch.file("folder"));
  // A folder is refused both against a file's status and, below, against its own status.
  EXPECT_FALSE(openFileAsSeen(scratch.file("folder"), *seen, false));
  auto folder = fileStatus(scratch.file("folder"), false);
  ASSERT_TRUE(folder);
  EXPECT_FALSE(openFileAsSeen(scratch.file("folder"), *folder, false));
}

TEST(FilesWin32, ListingIsInUtf8ByteOrder) {
  TempFolder scratch;
  // Names differing only in letter case cannot both exist on Windows.
  const std::vector<std::string> names = {"README",           "Z", "_x", "a.txt", "app.py", "b.txt",
                                          "\xc3\xa9t\xc3\xa9"};
  // Files are made in reverse order, so a listing that matches names shows sorting, not creation
  // order.
  for (auto it = names.rbegin(); it != names.rend(); ++it) writeFile(scratch.file(*it), *it);
  auto listed = listFolder(scratch.path());
  ASSERT_TRUE(listed);
  // Byte order puts uppercase before "_" before lowercase, and a name whose first byte is above
  // 0x7F after all ASCII names.
  EXPECT_EQ(*listed, names);
  EXPECT_EQ(readWholeFile(scratch.file("\xc3\xa9t\xc3\xa9"), 100).value_or("<unreadable>"),
            "\xc3\xa9t\xc3\xa9");
  EXPECT_FALSE(listFolder(scratch.file("README")));
  EXPECT_FALSE(listFolder(scratch.file("missing")));
  EXPECT_FALSE(readWholeFile(scratch.path(), 100));
  // "README" holds six bytes, one more than the limit of 5, so the read fails rather than
  // returning a cut file.
  EXPECT_FALSE(readWholeFile(scratch.file("README"), 5));
}

TEST(FilesWin32, PathsLongerThanTheClassicLimit) {
  TempFolder scratch;
  std::string deep = scratch.path();
  while (deep.size() < 400) deep = joinPath(deep, "a-rather-long-folder-name");
  makeFolders(deep);
  std::string file = joinPath(deep, "data.csv");
  writeFile(file, "1,2\n");
  auto info = fileStatus(file, false);
  ASSERT_TRUE(info) << file.size();
  EXPECT_EQ(info->size, 4u);
  EXPECT_EQ(listFolder(deep).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"data.csv"});
  EXPECT_EQ(readWholeFile(file, 100).value_or("<unreadable>"), "1,2\n");

  // A relative path shorter than the limit that names a file past it, as
  // korvane is given one from inside a deep project.
  std::string relative = "a-rather-long-folder-name";
  while (relative.size() < 220) relative = joinPath(relative, "a-rather-long-folder-name");
  std::string inside = joinPath(relative, "data.csv");
  writeFile(joinPath(scratch.path(), inside), "1,2\n");
  // The full path passes the classic limit while the relative form itself stays short, so only the
  // resolution against the current folder can reach past it.
  ASSERT_GT(joinPath(scratch.path(), inside).size(), 260u);
  ASSERT_LT(inside.size(), 248u);
  wchar_t old[MAX_PATH];
  // The current folder is process-wide, so it is saved here and put back once the relative reads
  // are done.
  GetCurrentDirectoryW(MAX_PATH, old);
  ASSERT_TRUE(SetCurrentDirectoryW(widePath(scratch.path()).c_str()));
  auto relativeInfo = fileStatus(inside, false);
  EXPECT_TRUE(relativeInfo) << inside;
  EXPECT_EQ(readWholeFile(inside, 100).value_or("<unreadable>"), "1,2\n");
  SetCurrentDirectoryW(old);
  EXPECT_TRUE(removeFile(file));
}

// Win32 drops a trailing dot or space from a name and takes a device name in
// any folder for the device; such paths go to the file system verbatim, and
// every other path keeps the short form that all functions accept.
TEST(FilesWin32, NamesThatWin32WouldRewrite) {
  struct Case {
    const char* path;
    const wchar_t* wide;
  } cases[] = {
      {"C:\\proj\\main.py", L"C:\\proj\\main.py"},
      {"C:/proj/main.py", L"C:/proj/main.py"},
      {"C:\\proj\\auxiliary.h", L"C:\\proj\\auxiliary.h"},
      {"C:\\proj\\..\\x", L"C:\\proj\\..\\x"},
      {"C:\\proj\\aux.h", L"\\\\?\\C:\\proj\\aux.h"},
      {"C:\\proj\\Con", L"\\\\?\\C:\\proj\\Con"},
      {"C:\\proj\\nul .txt", L"\\\\?\\C:\\proj\\nul .txt"},
      {"C:\\proj\\com1.tar.gz", L"\\\\?\\C:\\proj\\com1.tar.gz"},
      {"C:\\proj\\lpt\xc2\xb9", L"\\\\?\\C:\\proj\\lpt\u00b9"},
      {"C:\\proj\\conout$", L"\\\\?\\C:\\proj\\conout$"},
      {"C:/proj/./data./a", L"\\\\?\\C:\\proj\\data.\\a"},
      {"C:\\proj\\sub\\..\\space ", L"\\\\?\\C:\\proj\\space "},
      {"\\\\srv\\share\\aux", L"\\\\?\\UNC\\srv\\share\\aux"},
      {"\\\\?\\C:\\proj\\aux", L"\\\\?\\C:\\proj\\aux"},
  };
  for (const auto& c : cases) EXPECT_EQ(widePath(c.path), c.wide) << c.path;

  TempFolder scratch;
  const std::vector<std::string> names = {"aux.h", "con.txt", "nul", "space ", "trail."};
  const std::vector<std::string> none;
  for (const auto& name : names) writeFile(scratch.file(name), "<" + name + ">");
  // The names are written in byte order, so the listing must give them back in that same order.
  EXPECT_EQ(listFolder(scratch.path()).value_or(none), names);
  for (const auto& name : names) {
    auto info = fileStatus(scratch.file(name), true);
    ASSERT_TRUE(info) << name << ": " << info.error();
    EXPECT_EQ(info->kind, EntryKind::Regular) << name;
    EXPECT_EQ(readWholeFile(scratch.file(name), 100).value_or("<unreadable>"), "<" + name + ">")
        << name;
  }
  // The same names also reached relative to the current folder.
  wchar_t old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old);
  ASSERT_TRUE(SetCurrentDirectoryW(widePath(scratch.path()).c_str()));
  // Relative names must also reach the file and not the device or a trimmed name.
  EXPECT_EQ(readWholeFile("aux.h", 100).value_or("<unreadable>"), "<aux.h>");
  EXPECT_EQ(readWholeFile("trail.", 100).value_or("<unreadable>"), "<trail.>");
  SetCurrentDirectoryW(old);
  for (const auto& name : names) EXPECT_TRUE(removeFile(scratch.file(name))) << name;
  // A failed listing yields names, not the empty list, so only a real empty folder passes.
  EXPECT_EQ(listFolder(scratch.path()).value_or(names), none);
}

// A drive-relative path is taken against that drive's current folder, a
// root-relative one against the current folder's drive; the names after the
// root stay as written.
TEST(FilesWin32, DriveAndRootRelativePathsAreMadeAbsolute) {
  TempFolder scratch;
  wchar_t old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old);
  ASSERT_TRUE(SetCurrentDirectoryW(widePath(scratch.path()).c_str()));
  // The first two characters of the scratch path give its drive, such as "C:".
  const std::string drive = scratch.path().substr(0, 2);
  ASSERT_EQ(drive[1], ':') << scratch.path();
  EXPECT_EQ(absolutePath(drive + "proj\\x.py"), scratch.file("proj\\x.py"));
  // The names after the drive are cleaned, so "proj/../aux.h" ends as aux.h in the scratch folder.
  EXPECT_EQ(absolutePath(drive + "proj/../aux.h"), scratch.file("aux.h"));
  EXPECT_EQ(absolutePath(drive), scratch.path());
  // The trailing dot in "x." stays as written instead of being trimmed.
  EXPECT_EQ(absolutePath("\\proj\\x."), drive + "\\proj\\x.");
  EXPECT_EQ(absolutePath("/"), drive + "\\");
  // Another drive, whose current folder nothing has set, starts at its root.
  const std::string other = drive == "Q:" ? "R:" : "Q:";
  EXPECT_EQ(absolutePath(other + "data"), other + "\\data");
  writeFile(scratch.file("proj\\main.py"), "print(1)\n");
  EXPECT_EQ(readWholeFile(absolutePath(drive + "proj\\main.py"), 100).value_or("<unreadable>"),
            "print(1)\n");
  SetCurrentDirectoryW(old);
}

TEST(FilesWin32, HomeAndTemporaryFolders) {
  TempFolder scratch;
  {
    // ScopedEnv sets the variable for this block only, and homeFolder returns it as given, space
    // included.
    ScopedEnv profile("USERPROFILE", "C:\\Users\\A B");
    EXPECT_EQ(homeFolder(), "C:\\Users\\A B");
  }
  {
    ScopedEnv tmp("TMP", scratch.path() + "\\");
    // A trailing separator in TMP is dropped.
    EXPECT_EQ(tempFolder(), scratch.path());
  }
  std::string temp = tempFolder();
  ASSERT_FALSE(temp.empty());
  EXPECT_NE(temp.back(), '\\');
  auto info = fileStatus(temp, true);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, EntryKind::Folder);
}

TEST(FilesWin32, UniqueFileIsNewAndForTheOwnerOnly) {
  TempFolder scratch;
  Result<CreatedFile> a = createUniqueFile(scratch.path(), "kv_results-", ".tar.gz");
  ASSERT_TRUE(a) << a.error();
  Result<CreatedFile> b = createUniqueFile(scratch.path(), "kv_results-", ".tar.gz");
  ASSERT_TRUE(b) << b.error();
  const std::string first = a->path, second = b->path;
  // Two calls with the same prefix and suffix must yield two distinct new files.
  EXPECT_NE(first, second);
  EXPECT_EQ(parentFolder(first), scratch.path());
  std::string name = baseName(first);
  // The variable part takes exactly as many characters as the six X's of the template.
  EXPECT_EQ(name.size(), std::string("kv_results-XXXXXX.tar.gz").size());
  EXPECT_TRUE(name.starts_with("kv_results-") && name.ends_with(".tar.gz"));
  // An empty error text means the write of all three bytes succeeded.
  EXPECT_EQ(errorOf(writeAll(a->file.get(), "abc", 3)), "");
  // The handle is closed before the file is read back by its path.
  a->file.reset();
  EXPECT_EQ(readWholeFile(first, 10).value_or("<unreadable>"), "abc");

  // Access is allowed to the user running the program and to nobody else
  // (Wine, which keeps no access lists, also shows the system account).
  PSID user = nullptr;
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  char buffer[256];
  DWORD size = 0;
  // TOKEN_USER holds the SID of the user running the process, which the access list is checked
  // against.
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  CloseHandle(token);
  user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(widePath(first).c_str(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  bool userAllowed = false;
  // Only allow entries are checked: each must name this user or the local system account, and the
  // user must appear at least once.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (EqualSid(sid, user)) {
      userAllowed = true;
    } else {
      EXPECT_TRUE(IsWellKnownSid(sid, WinLocalSystemSid)) << "entry " << i << " allows another";
    }
  }
  EXPECT_TRUE(userAllowed);
  // The access list points into the security descriptor, so freeing the descriptor releases both.
  LocalFree(sd);

  EXPECT_TRUE(removeFile(first));
  EXPECT_FALSE(fileStatus(first, true));
  // Creating a file inside a folder that does not exist fails with a non-empty error.
  Result<CreatedFile> missing = createUniqueFile(scratch.file("missing"), "x", "");
  EXPECT_FALSE(missing);
  EXPECT_NE(errorOf(missing), "");
}

}  // namespace

}  // namespace korvane
