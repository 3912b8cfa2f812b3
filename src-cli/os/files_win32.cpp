// The file system on Windows. Paths are UTF-8 in the program and UTF-16 at the
// API. Windows has no permission bits: a file reports 0666, or 0444 when it is
// read-only (a folder adds the search bits), as the C runtime's stat does. A
// file that is likely to be run as a program on the GPU host reports the
// execute bits too (runBitsFor), so that "./file" runs there.
// windows.h goes first: the other system headers build on it.
#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>

#include "base/text.h"
#include "os/environment.h"
#include "os/files.h"
#include "os/handle_win32.h"
#include "os/wide_win32.h"

namespace korvane {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FILETIME counts 100 ns steps since 1601; seconds and nanoseconds since 1970,
// the seconds rounded down so that the nanoseconds stay positive.
void setTime(FileInfo& info, FILETIME t) {
  constexpr std::int64_t kEpochDelta = 116444736000000000;  // 1601 to 1970 in 100 ns steps
  std::int64_t ticks = static_cast<std::int64_t>(
                           (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) -
                       kEpochDelta;
  std::int64_t sec = ticks / 10000000;
  std::int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --sec;
  }
  info.mtimeSec = sec;
  info.mtimeNsec = rest * 100;
}

// Whether a file is likely to be run as a program on the host: a name
// without an extension (programs and scripts that start with "#!" mostly
// have none), or one of the extensions that scripts and built programs have
// there. A name that is no program (README, Makefile) only gains bits that
// change nothing there.
bool runnableName(const std::string& path) {
  std::string name = asciiLower(baseName(path));
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return true;
  std::string extension = name.substr(dot);
  for (const char* kind :
       {".sh", ".bash", ".py", ".pl", ".rb", ".run", ".bin", ".out", ".appimage"})
    if (extension == kind) return true;
  return false;
}

std::uint32_t modeOf(DWORD attrs, const std::string& path) {
  const bool readOnly = attrs & FILE_ATTRIBUTE_READONLY;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return readOnly ? 0555 : 0777;
  if (runnableName(path)) return readOnly ? 0555 : 0755;
  return readOnly ? 0444 : 0666;
}

// The entry named by an open handle; links count as links only when the
// handle was opened on the link itself.
FileInfo infoOf(HANDLE h, const BY_HANDLE_FILE_INFORMATION& data, bool onLink,
                const std::string& path) {
  FileInfo info;
  DWORD attrs = data.dwFileAttributes;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (onLink && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) &&
      GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
      IsReparseTagNameSurrogate(tag.ReparseTag)) {
    // Symbolic links and junctions; other reparse points (cloud placeholders,
    // deduplicated files) are the files and folders they stand for.
    info.kind = EntryKind::Symlink;
    info.mode = 0777;
  } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = EntryKind::Folder;
  } else if (GetFileType(h) == FILE_TYPE_DISK) {
    info.kind = EntryKind::Regular;
  }
  if (info.kind != EntryKind::Symlink) info.mode = modeOf(attrs, path);
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  setTime(info, data.ftLastWriteTime);
  info.device = data.dwVolumeSerialNumber;
  info.fileId = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  return info;
}

// The user running this program, as a string SID for a security descriptor.
std::wstring currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::vector<char> buffer(256);
  DWORD size = 0;
  std::wstring sid;
  if (!GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &size) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(size);
    GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  }
  wchar_t* text = nullptr;
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
  if (size && ConvertSidToStringSidW(user->User.Sid, &text)) {
    sid = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

// The protected access list that admits the current user alone, the
// counterpart of mode 0600; nothing when it cannot be built.
PSECURITY_DESCRIPTOR ownerOnlyDescriptor() {
  std::wstring sid = currentUserSid();
  if (sid.empty()) return nullptr;
  std::wstring sddl = L"D:P(A;;FA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return nullptr;
  return sd;
}

}  // namespace

char pathSeparator() {
  return '\\';
}

// "C:\" and "\\server\share\" are roots; so are a lone separator (the current
// drive's root) and the drive-relative "C:", which ".." cannot climb out of
// either but which do not end in a separator.
std::size_t pathRootLength(const std::string& path) {
  auto separator = [&](size_t i) { return i < path.size() && (path[i] == '\\' || path[i] == '/'); };
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
    return separator(2) ? 3 : 2;
  if (separator(0) && separator(1)) {
    size_t server = path.find_first_of("\\/", 2);
    if (server == std::string::npos) return path.size();
    size_t share = path.find_first_of("\\/", server + 1);
    return share == std::string::npos ? path.size() : share + 1;
  }
  return separator(0) ? 1 : 0;
}

std::string homeFolder() {
  return environmentValue("USERPROFILE");
}

std::string tempFolder() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return {};
  std::string path = fromWide(std::wstring_view(buffer, n));
  // "C:\Temp\" loses its separator, "C:\" keeps it: "C:" alone is relative.
  if (path.size() > pathRootLength(path) && (path.back() == '\\' || path.back() == '/'))
    path.pop_back();
  return path;
}

std::string currentFolder() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring buffer(n, L'\0');
  n = GetCurrentDirectoryW(n, buffer.data());
  if (n == 0 || n >= buffer.size()) return {};
  buffer.resize(n);
  return fromWide(buffer);
}

// A drive-relative path ("C:proj", against that drive's current folder) and a
// root-relative one ("\proj", on the current folder's drive or share) get
// their folder from GetFullPathNameW, asked about the root alone: the rest is
// joined lexically, so that its names stay as written (the whole path would
// lose a trailing dot or space and could turn "aux.h" into the device).
std::string absolutePath(const std::string& path) {
  const size_t root = pathRootLength(path);
  if (root == 0) return cleanPath(joinPath(currentFolder(), path));
  const bool drive = std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
  if ((drive && root == 3) || (!drive && root > 1)) return cleanPath(path);
  // "\\", not "/": Wine reads a "/" there as the root of its host's files.
  std::wstring wroot = drive ? toWide(path.substr(0, root)) : std::wstring(L"\\");
  DWORD n = GetFullPathNameW(wroot.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  n = n ? GetFullPathNameW(wroot.c_str(), n, full.data(), nullptr) : 0;
  if (n == 0 || n >= full.size()) return cleanPath(path);
  full.resize(n);
  return cleanPath(joinPath(fromWide(full), path.substr(root)));
}

Result<FileInfo> fileStatus(const std::string& path, bool followLinks) {
  std::wstring wide = widePath(path);
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // An entry that cannot be opened at all (a file in use without sharing)
    // still has its directory data, which is all that is needed unless it is
    // a link to be followed.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
      return fail(lastErrorText());
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
      return fail("a link that cannot be opened");
    FileInfo info;
    info.kind =
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Folder : EntryKind::Regular;
    info.mode = modeOf(data.dwFileAttributes, path);
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    setTime(info, data.ftLastWriteTime);
    return info;
  }
  BY_HANDLE_FILE_INFORMATION data;
  Result<FileInfo> info = fail("cannot be queried");
  if (GetFileInformationByHandle(h, &data)) {
    info = infoOf(h, data, !followLinks, path);
  } else {
    info = fail(lastErrorText());
  }
  CloseHandle(h);
  return info;
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW(widePath(joinPath(path, "*")).c_str(), FindExInfoBasic, &entry,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<std::string> names;
  if (find == INVALID_HANDLE_VALUE) {
    // A drive's root has no "." entry, so an empty one finds nothing at all.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;
    return fail(lastErrorText());
  }
  do {
    std::wstring_view name(entry.cFileName);
    if (name == L"." || name == L"..") continue;
    names.push_back(fromWide(name));
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The path as a user writes it: "\??\C:\x" and "\\?\C:\x" are C:\x, and
// "\??\UNC\srv\share" and "\\?\UNC\srv\share" are \\srv\share.
std::string userPath(std::wstring name) {
  if (name.starts_with(L"\\??\\") || name.starts_with(L"\\\\?\\")) {
    name.erase(0, 4);
    if (name.starts_with(L"UNC\\")) name.replace(0, 4, L"\\\\");
  }
  return fromWide(name);
}

}  // namespace

Result<std::string> readLinkTarget(const std::string& path) {
  HANDLE h =
      CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastErrorText());
  std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD size = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                            static_cast<DWORD>(buffer.size()), &size, nullptr);
  CloseHandle(h);
  // The reparse data: tag, lengths, then for a symbolic link or junction the
  // offsets and lengths (in bytes) of the substitute and print names in the
  // path buffer that follows; a symbolic link has four bytes of flags first.
  if (!ok || size < 16) return fail("not a link");
  auto word = [&](size_t at) { return static_cast<size_t>(buffer[at] | (buffer[at + 1] << 8)); };
  DWORD tag =
      buffer[0] | (buffer[1] << 8) | (buffer[2] << 16) | (static_cast<DWORD>(buffer[3]) << 24);
  size_t names;
  if (tag == IO_REPARSE_TAG_SYMLINK) {
    names = 20;
  } else if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
    names = 16;
  } else {
    return fail("not a symbolic link or junction");
  }
  auto text = [&](size_t offset, size_t length) -> std::optional<std::wstring> {
    if (names + offset + length > size) return std::nullopt;
    std::wstring out(length / 2, L'\0');
    std::copy_n(buffer.data() + names + offset, length & ~size_t{1},
                reinterpret_cast<unsigned char*>(out.data()));
    return out;
  };
  auto print = text(word(12), word(14));
  if (print && !print->empty()) return userPath(*print);
  auto substitute = text(word(8), word(10));
  if (!substitute) return fail("a link whose target cannot be read");
  return userPath(*substitute);
}

Result<std::string> resolvedPath(const std::string& path) {
  HANDLE h = CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastErrorText());
  UniqueFile file(asFile(h));
  DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  std::wstring full(n, L'\0');
  n = n ? GetFinalPathNameByHandleW(h, full.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS) : 0;
  if (n == 0 || n >= full.size()) return fail(lastErrorText());
  full.resize(n);
  return cleanPath(userPath(full));
}

Result<UniqueFile> openForReading(const std::string& path) {
  HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastErrorText());
  return UniqueFile(asFile(h));
}

Result<UniqueFile> openFileAsSeen(const std::string& path, const FileInfo& seen, bool followLinks) {
  DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return fail("cannot open " + path + ": " + win32ErrorText(GetLastError()));
  }
  UniqueFile file(asFile(h));
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(h, &data)) {
    return fail("cannot read the status of " + path + ": " + win32ErrorText(GetLastError()));
  }
  FileInfo now = infoOf(h, data, !followLinks, path);
  if (now.kind != EntryKind::Regular || seen.kind != EntryKind::Regular) {
    return fail(path + " is not the regular file it was");
  }
  if (now.device != seen.device || now.fileId != seen.fileId) {
    return fail(path + " has been replaced by another file");
  }
  return file;
}

Result<CreatedFile> createUniqueFile(const std::string& folder, const std::string& prefix,
                                     const std::string& suffix) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  PSECURITY_DESCRIPTOR sd = ownerOnlyDescriptor();
  if (!sd) return fail("cannot build an owner-only access list: " + lastErrorText());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::random_device rd;
  Result<CreatedFile> result = fail("no free name");
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kChars[rd() % (sizeof kChars - 1)];
    name += suffix;
    std::string candidate = joinPath(folder, name);
    HANDLE h = CreateFileW(widePath(candidate).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                           &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      result = CreatedFile{UniqueFile(asFile(h)), candidate};
      break;
    }
    DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      result = fail(win32ErrorText(err));
      break;
    }
  }
  LocalFree(sd);
  return result;
}

Status removeFile(const std::string& path) {
  if (!DeleteFileW(widePath(path).c_str())) return fail(lastErrorText());
  return {};
}

Status removeEmptyFolder(const std::string& path) {
  if (!RemoveDirectoryW(widePath(path).c_str())) return fail(lastErrorText());
  return {};
}

}  // namespace korvane
