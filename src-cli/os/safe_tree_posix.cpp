/*
 * Each SafeFolder holds an open directory descriptor and names every child relative to it through
 * the *at calls, so a parent renamed or swapped for a link elsewhere does not redirect them. The
 * joined path serves messages only. createFile and createLink draw fresh names until one is free,
 * and replace or placeNew then move such a name onto its target.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <cerrno>
#include <cstring>

#include "os/safe_tree.h"
#include "os/stat_posix.h"

namespace korvane {

namespace {

int fd(const UniqueFile& file) {
  return static_cast<int>(file.get());
}

Error failure(const std::string& what, const std::string& path, int error) {
  return fail(what + " " + path + ": " + std::strerror(error));
}

}  // namespace

Result<SafeFolder> SafeFolder::open(const std::string& path) {
  UniqueFile handle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle.valid()) return failure("cannot open", path, errno);
  return SafeFolder(std::move(handle), path);
}

Result<SafeFolder> SafeFolder::child(const std::string& name) const {
  std::string path = joinPath(path_, name);
  UniqueFile handle(
      ::openat(fd(handle_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (handle.valid()) return SafeFolder(std::move(handle), path);
  // Saved now, because status below calls fstatat, which may change errno.
  int error = errno;
  // O_NOFOLLOW reports a link as ELOOP, O_DIRECTORY a link or file as ENOTDIR.
  Result<std::optional<FileInfo>> info = status(name);
  if (info && *info && (*info)->kind == EntryKind::Symlink) return fail(path + " is a link");
  if (info && *info && (*info)->kind != EntryKind::Folder) return fail(path + " is not a folder");
  // When status also fails, or finds a folder, the open's own error is the one reported.
  return failure("cannot open", path, error);
}

Result<std::optional<FileInfo>> SafeFolder::status(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::optional<FileInfo>(fileInfoOf(st));
  }
  // ENOENT is a normal answer, an empty optional; any other error names the joined path.
  if (errno == ENOENT) return std::optional<FileInfo>();
  return failure("cannot read the status of", joinPath(path_, name), errno);
}

Status SafeFolder::makeFolder(const std::string& name) const {
  if (::mkdirat(fd(handle_), name.c_str(), 0777) == 0) return {};
  return failure("cannot create", joinPath(path_, name), errno);
}

Result<NewFile> SafeFolder::createFile(std::uint32_t mode) const {
  // Up to 100 fresh names are tried; only EEXIST, a clash, moves on, and any other error ends the
  // loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = freshEntryName();
    // O_EXCL with O_CREAT never opens what is already there, a link included, and mode & 0777
    // keeps setuid and similar bits out.
    int file =
        ::openat(fd(handle_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 static_cast<mode_t>(mode & 0777));
    if (file >= 0) return NewFile{UniqueFile(file), name};
    if (errno != EEXIST) return failure("cannot create a file in", path_, errno);
  }
  return fail("cannot create a file in " + path_ + ": no free name");
}

Result<std::string> SafeFolder::createLink(const std::string& target) const {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = freshEntryName();
    if (::symlinkat(target.c_str(), fd(handle_), name.c_str()) == 0) return name;
    if (errno != EEXIST) return failure("cannot create a link in", path_, errno);
  }
  return fail("cannot create a link in " + path_ + ": no free name");
}

Status SafeFolder::replace(const std::string& from, const std::string& to) const {
  // renameat swaps to for from in one step; a link at to is itself replaced, and a folder there
  // makes it fail.
  if (::renameat(fd(handle_), from.c_str(), fd(handle_), to.c_str()) == 0) return {};
  return failure("cannot write", joinPath(path_, to), errno);
}

Status SafeFolder::placeNew(const std::string& from, const std::string& to) const {
  // A hard link is made only where nothing is; the fresh name then goes.
  if (::linkat(fd(handle_), from.c_str(), fd(handle_), to.c_str(), 0) == 0) {
    return remove(from);
  }
  int error = errno;
  // Any other error, such as a file system without hard links, falls back to the look and rename
  // below.
  if (error == EEXIST) return failure("cannot write", joinPath(path_, to), error);
  // A file system without hard links: a rename after a look, which leaves a
  // moment for another writer.
  Result<std::optional<FileInfo>> there = status(to);
  if (!there) return Error{there.error()};
  if (*there) return failure("cannot write", joinPath(path_, to), EEXIST);
  return replace(from, to);
}

bool SafeFolder::foldsCase() const {
#if defined(__linux__)
  long flags = 0;
  // File systems without these flags fail the ioctl and so count as case-sensitive.
  return ::ioctl(fd(handle_), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
#elif defined(_PC_CASE_SENSITIVE)
  return ::fpathconf(fd(handle_), _PC_CASE_SENSITIVE) == 0;
#else
  return false;
#endif
}

Status SafeFolder::remove(const std::string& name) const {
  // Without AT_REMOVEDIR unlinkat refuses a folder, and a link is removed itself, never followed.
  if (::unlinkat(fd(handle_), name.c_str(), 0) == 0) return {};
  return failure("cannot remove", joinPath(path_, name), errno);
}

Result<UniqueFile> SafeFolder::openFile(const std::string& name) const {
  // O_NONBLOCK: a named pipe put there meanwhile cannot hold the open.
  UniqueFile file(
      ::openat(fd(handle_), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::string path = joinPath(path_, name);
  if (!file.valid()) return failure("cannot open", path, errno);
  struct stat st;
  // fstat checks what was actually opened; a folder, device or pipe is refused, and file closes it
  // on return.
  if (::fstat(fd(file), &st) != 0 || !S_ISREG(st.st_mode)) return fail(path + " is not a file");
  int flags = ::fcntl(fd(file), F_GETFL);
  if (flags >= 0) ::fcntl(fd(file), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Status setModificationTime(NativeFile file, std::int64_t seconds) {
  struct timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(seconds), 0}};
  if (::futimens(static_cast<int>(file), times) == 0) return {};
  return fail(std::string("cannot set the modification time: ") + std::strerror(errno));
}

std::optional<std::string> badEntryName(const std::string& name) {
  // Empty, . and .. name no new child; a NUL would cut the C string short.
  if (name.empty() || name == "." || name == "..") return "not a name";
  if (name.find('\0') != std::string::npos) return "a name holding a NUL byte";
  return std::nullopt;
}

}  // namespace korvane
