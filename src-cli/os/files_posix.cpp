/*
 * POSIX versions of the file-system helpers: path roots, home, temp and current folders, entry
 * status, folder listing, links, opening, creating and removing entries. Each failing system call
 * becomes a failed Result carrying lastErrorText. openFileAsSeen pairs with fileStatus: a FileInfo
 * taken earlier is checked against the opened descriptor's device and inode. createUniqueFile,
 * makePrivateFolder and openToOthers keep files and folders to the current user.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "os/environment.h"
#include "os/files.h"
#include "os/stat_posix.h"

namespace korvane {

char pathSeparator() {
  return '/';
}

std::size_t pathRootLength(const std::string& path) {
  return !path.empty() && path[0] == '/' ? 1 : 0;
}

std::string homeFolder() {
  return environmentValue("HOME");
}

std::string tempFolder() {
  std::string tmp = environmentValue("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

std::string currentFolder() {
  std::vector<char> buf(4096);
  // The buffer doubles while getcwd reports ERANGE (4096, 8192, ...); any other error yields an
  // empty string.
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return buf.data();
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string absolutePath(const std::string& path) {
  if (pathRootLength(path) > 0) return cleanPath(path);
  // Only a path without a leading '/' is joined onto the current folder before cleaning.
  return cleanPath(joinPath(currentFolder(), path));
}

Result<FileInfo> fileStatus(const std::string& path, bool followLinks) {
  struct stat st;
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(lastErrorText());
  return fileInfoOf(st);
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return fail(lastErrorText());
  std::vector<std::string> names;
  // readdir gives no fixed order, so the names are sorted afterwards; "." and ".." are left out.
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> readLinkTarget(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(lastErrorText());
    // readlink neither adds a terminator nor reports truncation, so a result that fills the buffer
    // may be cut: a 256-byte target gives n == 256 and a retry with 512 bytes.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> resolvedPath(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, hence the free after copying it.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(lastErrorText());
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<UniqueFile> openForReading(const std::string& path) {
  // O_NONBLOCK keeps a named pipe that slipped in from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(lastErrorText());
  int flags = ::fcntl(fd, F_GETFL);
  // The descriptor is made blocking again for normal reads; if F_GETFL fails it stays
  // non-blocking.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return UniqueFile(fd);
}

Result<UniqueFile> openFileAsSeen(const std::string& path, const FileInfo& seen, bool followLinks) {
  // O_NONBLOCK lets a named pipe open at once instead of waiting for a writer;
  // it is cleared once the entry has proved to be the regular file seen.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
  UniqueFile file(::open(path.c_str(), flags));
  if (!file.valid()) return fail("cannot open " + path + ": " + lastErrorText());
  int fd = static_cast<int>(file.get());
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return fail("cannot read the status of " + path + ": " + lastErrorText());
  // Both the entry opened now and the one recorded earlier must be regular files.
  if (!S_ISREG(st.st_mode) || seen.kind != EntryKind::Regular) {
    return fail(path + " is not the regular file it was");
  }
  if (static_cast<std::uint64_t>(st.st_dev) != seen.device ||
      static_cast<std::uint64_t>(st.st_ino) != seen.fileId) {
    return fail(path + " has been replaced by another file");
  }
  // Blocking mode is restored only after the checks, so a pipe never gets a blocking descriptor
  // here.
  int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    return fail("cannot make " + path + " blocking: " + lastErrorText());
  }
  return file;
}

Result<CreatedFile> createUniqueFile(const std::string& folder, const std::string& prefix,
                                     const std::string& suffix) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    // sizeof kChars - 1 leaves out the terminator, so each of the six characters is one of 62.
    for (int i = 0; i < 6; ++i) name += kChars[rd() % (sizeof kChars - 1)];
    name += suffix;
    std::string candidate = joinPath(folder, name);
    // O_EXCL makes the open fail with EEXIST on any existing name, symlinks included; only that
    // error retries, up to 100 names.
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return CreatedFile{UniqueFile(fd), candidate};
    if (errno != EEXIST) return fail(lastErrorText());
  }
  return fail("no free name");
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(lastErrorText());
  return {};
}

Status removeEmptyFolder(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail(lastErrorText());
  return {};
}

Status makePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(lastErrorText());
  struct stat st {};
  // An existing entry is accepted only if lstat shows a folder itself, not a link to one.
  if (::lstat(path.c_str(), &st) != 0) return fail(lastErrorText());
  if (!S_ISDIR(st.st_mode)) return fail("not a folder");
  // Mode 0755, for example, differs from 0700 and is tightened with chmod.
  if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return fail(lastErrorText());
  return {};
}

std::optional<std::string> openToOthers(const std::string& path) {
  struct stat st {};
  // A failed lstat reports nothing; otherwise a foreign owner or any group or other bit (0640 &
  // 077 = 040) gives a reason.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_uid != ::getuid()) return "it belongs to another user";
  if ((st.st_mode & 077) != 0) return "other users may read or change it";
  return std::nullopt;
}

}  // namespace korvane
