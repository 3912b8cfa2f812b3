// windows.h goes first: the other system headers build on it.
#include <windows.h>

#include <string_view>

#include "os/handle_win32.h"
#include "os/safe_tree.h"
#include "os/wide_win32.h"

namespace korvane {

namespace {

Error failure(const std::string& what, const std::string& path) {
  return fail(what + " " + path + ": " + win32ErrorText(GetLastError()));
}

// A folder held open on itself (a reparse point there is opened as such, not
// followed) without delete sharing, so that nobody can rename it, remove it or
// put a link in its place while it is held.
Result<UniqueFile> holdFolder(const std::string& path, bool followLink) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h =
      CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure("cannot open", path);
  UniqueFile held(asFile(h));
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(h, &data)) return failure("cannot read the status of", path);
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(path + " is a link");
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(path + " is not a folder");
  return held;
}

}  // namespace

Result<SafeFolder> SafeFolder::open(const std::string& path) {
  Result<UniqueFile> held = holdFolder(path, true);
  if (!held) return Error{held.error()};
  return SafeFolder(std::move(*held), path);
}

Result<SafeFolder> SafeFolder::child(const std::string& name) const {
  std::string path = joinPath(path_, name);
  Result<UniqueFile> held = holdFolder(path, false);
  if (!held) return Error{held.error()};
  return SafeFolder(std::move(*held), path);
}

Result<std::optional<FileInfo>> SafeFolder::status(const std::string& name) const {
  std::string path = joinPath(path_, name);
  Result<FileInfo> info = fileStatus(path, false);
  if (info) return std::optional<FileInfo>(*info);
  // Nothing there is no error.
  if (GetFileAttributesW(widePath(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      return std::optional<FileInfo>();
  }
  return fail(info.error());
}

Status SafeFolder::makeFolder(const std::string& name) const {
  std::string path = joinPath(path_, name);
  if (CreateDirectoryW(widePath(path).c_str(), nullptr)) return {};
  return failure("cannot create", path);
}

// Windows has no permission bits to give a new file; its access list comes
// from the folder, as for any file made there.
Result<NewFile> SafeFolder::createFile(std::uint32_t) const {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = freshEntryName();
    HANDLE h =
        CreateFileW(widePath(joinPath(path_, name)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) return NewFile{UniqueFile(asFile(h)), name};
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      return failure("cannot create a file in", path_);
    }
  }
  return fail("cannot create a file in " + path_ + ": no free name");
}

// Making symbolic links needs a privilege that a user rarely has; the merge
// refuses the link instead.
Result<std::string> SafeFolder::createLink(const std::string&) const {
  return fail("links are not made on Windows");
}

// A rename replaces a link at to itself, never what it points to.
Status SafeFolder::replace(const std::string& from, const std::string& to) const {
  std::string target = joinPath(path_, to);
  if (MoveFileExW(widePath(joinPath(path_, from)).c_str(), widePath(target).c_str(),
                  MOVEFILE_REPLACE_EXISTING)) {
    return {};
  }
  return failure("cannot write", target);
}

Status SafeFolder::placeNew(const std::string& from, const std::string& to) const {
  std::string target = joinPath(path_, to);
  if (MoveFileExW(widePath(joinPath(path_, from)).c_str(), widePath(target).c_str(), 0)) return {};
  return failure("cannot write", target);
}

bool SafeFolder::foldsCase() const {
  return true;
}

// A link to a folder is removed as a folder; either way the link itself goes,
// never what it points to.
Status SafeFolder::remove(const std::string& name) const {
  std::string path = joinPath(path_, name);
  std::wstring wide = widePath(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  bool folderLink = attributes != INVALID_FILE_ATTRIBUTES &&
                    (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                    (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (folderLink ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str())) return {};
  return failure("cannot remove", path);
}

Result<UniqueFile> SafeFolder::openFile(const std::string& name) const {
  std::string path = joinPath(path_, name);
  HANDLE h =
      CreateFileW(widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure("cannot open", path);
  UniqueFile file(asFile(h));
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(h, &data) ||
      (data.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return fail(path + " is not a file");
  }
  return file;
}

Status setModificationTime(NativeFile file, std::int64_t seconds) {
  // FILETIME counts 100 ns steps since 1601.
  constexpr std::int64_t kEpochDelta = 116444736000000000;
  std::uint64_t ticks = static_cast<std::uint64_t>(seconds * 10000000 + kEpochDelta);
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  if (SetFileTime(asHandle(file), nullptr, nullptr, &time)) return {};
  return fail("cannot set the modification time: " + win32ErrorText(GetLastError()));
}

std::optional<std::string> badEntryName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return "not a name";
  if (fromWide(toWide(name)) != name) return "a name that is not UTF-8";
  for (unsigned char c : name) {
    if (c < 0x20 ||
        std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      return "a name that Windows cannot hold";
    }
  }
  if (name.back() == '.' || name.back() == ' ') return "a name that Windows cannot hold";
  // "GIT~1" may be the short name of another entry (.git) in the folder.
  for (std::size_t i = name.find('~'); i != std::string::npos; i = name.find('~', i + 1)) {
    if (i + 1 < name.size() && name[i + 1] >= '0' && name[i + 1] <= '9') {
      return "a name that Windows may take for another entry's short name";
    }
  }
  if (isDeviceName(toWide(name))) return "a device name";
  return std::nullopt;
}

}  // namespace korvane
