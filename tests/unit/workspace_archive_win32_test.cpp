// The workspace archive of a Windows folder: member names with "/" between
// their parts whatever the local separator, modes from the read-only
// attribute, and the left-out fragments tested on the Windows path.
#include <thread>

#include "archive_test_support.h"
#include "upload/workspace_archive.h"
#include "win32_test_support.h"

namespace korvane {

namespace {

using namespace win32_test;

struct Member {
  std::string name;
  std::uint32_t mode = 0;
  std::int64_t mtime = 0;
  std::string content;
  bool operator==(const Member&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Member& m) {
  return os << m.name << " " << std::oct << m.mode << std::dec << " " << m.mtime << " \""
            << m.content << "\"";
}

std::uint64_t octal(const std::string& field) {
  std::uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '7') break;
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The "path" record of a PAX extended header's records ("len key=value\n").
std::string paxPath(const std::string& records) {
  for (size_t at = 0; at < records.size();) {
    size_t space = records.find(' ', at);
    if (space == std::string::npos) break;
    size_t length = std::stoul(records.substr(at, space - at));
    std::string record = records.substr(space + 1, length - (space - at) - 2);
    if (record.starts_with("path=")) return record.substr(5);
    at += length;
  }
  return {};
}

// The regular-file members of a ustar archive, ending in two zero blocks; a
// PAX header's path replaces the next member's name.
std::vector<Member> members(const std::string& tar) {
  std::vector<Member> out;
  std::string paxName;
  size_t at = 0;
  while (at + 512 <= tar.size() && tar.compare(at, 512, std::string(512, '\0')) != 0) {
    std::string h = tar.substr(at, 512);
    EXPECT_EQ(h.substr(257, 6), std::string("ustar\0", 6));
    auto text = [&](size_t from, size_t size) {
      std::string s = h.substr(from, size);
      return s.substr(0, s.find('\0'));
    };
    size_t size = octal(h.substr(124, 12));
    std::string content = tar.substr(at + 512, size);
    at += 512 + (size + 511) / 512 * 512;
    if (h[156] == 'x') {
      paxName = paxPath(content);
      continue;
    }
    EXPECT_EQ(h[156], '0') << "not a regular file";
    std::string prefix = text(345, 155);
    std::string name =
        paxName.empty() ? (prefix.empty() ? "" : prefix + "/") + text(0, 100) : paxName;
    paxName.clear();
    out.push_back({name, static_cast<std::uint32_t>(octal(h.substr(100, 8))),
                   static_cast<std::int64_t>(octal(h.substr(136, 12))), content});
  }
  EXPECT_EQ(tar.size(), at + 1024) << "two zero blocks end the archive";
  return out;
}

std::vector<Member> archive(const std::string& path) {
  auto status = fileStatus(path, true);
  EXPECT_TRUE(status) << path;
  if (!status) return {};
  Pipe pipe = newPipe();
  std::thread producer([&, write = std::move(pipe.write)]() mutable {
    produceArchive(std::move(write), *status, path);
  });
  std::string gz = readAll(pipe.read.get());
  producer.join();
  return members(archive_test::gunzipMember(gz));
}

void setMtime(const std::string& path, std::int64_t unixSeconds, int hundredNs) {
  std::int64_t ticks = 116444736000000000 + unixSeconds * 10000000 + hundredNs;
  HANDLE h = CreateFileW(widePath(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                         0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SetFileTime(h, nullptr, nullptr, &ft);
  CloseHandle(h);
}

TEST(WorkspaceArchiveWin32, NestedNamesUseSlashesAndModesFollowTheReadOnlyAttributeAndTheKind) {
  TempFolder scratch;
  std::string proj = scratch.file("proj");
  writeFile(proj + "\\data\\raw\\a.csv", "1,2\n");
  writeFile(proj + "\\README", "read me", 0444);
  writeFile(proj + "\\src\\app.py", "print(1)\n");
  writeFile(proj + "\\.git\\config", "x");
  writeFile(proj + "\\.gitignore", "x");
  writeFile(proj + "\\.venv\\bin\\python", "x");
  writeFile(proj + "\\Node_Modules\\y.js", "y");
  setMtime(proj + "\\data\\raw\\a.csv", 1000000000, 5000000);
  setMtime(proj + "\\README", 1000000000, 4999999);
  setMtime(proj + "\\src\\app.py", 1700000000, 0);
  setMtime(proj + "\\Node_Modules\\y.js", 1700000000, 0);
  setMtime(proj + "\\.gitignore", 1700000000, 0);

  // Only whole components named .git, .venv or node_modules are left out
  // (byte for byte on the way up), so .gitignore goes too.
  std::vector<Member> expected = {
      {".gitignore", 0755, 1700000000, "x"},          {"Node_Modules/y.js", 0666, 1700000000, "y"},
      {"README", 0555, 1000000000, "read me"},        {"data/raw/a.csv", 0666, 1000000001, "1,2\n"},
      {"src/app.py", 0755, 1700000000, "print(1)\n"},
  };
  EXPECT_EQ(archive(proj), expected);
  // The same folder named with forward slashes.
  std::string slashed = proj;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  EXPECT_EQ(archive(absolutePath(slashed)), expected);
}

// A folder whose own path holds a name like .git-projects is uploaded whole:
// the exclusions look only at the components below the target.
TEST(WorkspaceArchiveWin32, FragmentsInTheFoldersOwnPath) {
  TempFolder scratch;
  std::string demo = scratch.file(".git-projects\\demo");
  writeFile(demo + "\\main.py", "print(2)\n");
  writeFile(demo + "\\run.sh", "echo\n");
  setMtime(demo + "\\main.py", 1600000000, 0);
  setMtime(demo + "\\run.sh", 1600000000, 0);
  std::vector<Member> whole = {{"main.py", 0755, 1600000000, "print(2)\n"},
                               {"run.sh", 0755, 1600000000, "echo\n"}};
  EXPECT_EQ(archive(demo), whole);
  std::vector<Member> single = {{"run.sh", 0755, 1600000000, "echo\n"}};
  EXPECT_EQ(archive(demo + "\\run.sh"), single);
}

// korvane-pack.exe takes its argument as UTF-16 from the system, whatever the
// ANSI code page: a folder named outside it is still found, also by a copy
// without the manifest that asks for UTF-8 (which only Windows 10 1903 and
// later honour).
TEST(WorkspaceArchiveWin32, ProgramArgumentsArriveWhole) {
  TempFolder scratch;
  std::string folder = scratch.file(
      "donn\xc3\xa9"
      "es \xe2\x82\xac \xe2\xa0\x8b");
  writeFile(folder + "\\r\xc3\xa9sultat.csv", "1\n");
  std::string pack = joinPath(binaryFolder(), "korvane-pack.exe");
  TempFolder copies;
  for (const std::string& program : {pack, copyWithoutUtf8Manifest(pack, copies.path())}) {
    RunResult run = capture({program, folder});
    EXPECT_EQ(run.status, 0) << program << " (ANSI code page " << GetACP() << "): " << run.err;
    if (run.out.empty()) continue;
    std::vector<Member> got = members(archive_test::gunzipMember(run.out));
    ASSERT_EQ(got.size(), 1u) << program;
    EXPECT_EQ(got[0].name, "r\xc3\xa9sultat.csv") << program;
  }
}

// Names that Win32 would rewrite reach the archive as they are: a device name
// with an extension, and names ending in a dot or a space.
TEST(WorkspaceArchiveWin32, NamesThatWin32WouldRewrite) {
  TempFolder scratch;
  std::string proj = scratch.file("proj");
  for (const char* name : {"aux.h", "con.txt", "trail.", "space "})
    writeFile(proj + "\\" + name, name);
  std::vector<std::string> names;
  for (const Member& m : archive(proj)) {
    names.push_back(m.name);
    EXPECT_EQ(m.content, m.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"aux.h", "con.txt", "space ", "trail."}));
}

}  // namespace

}  // namespace korvane
