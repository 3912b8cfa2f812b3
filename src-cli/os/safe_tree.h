// Writing below one folder without ever following a link: every entry is
// reached from an open folder one name at a time, and a name that turns out
// to be a link (or, on Windows, any reparse point) is never gone through.
// Files are replaced whole: written under a fresh name beside the target, then
// renamed over it.
//
// POSIX: each folder is an open descriptor, and every call is relative to it
// (openat with O_NOFOLLOW, mkdirat, renameat, symlinkat, fstatat without
// following links). Windows: each folder is an open handle on the folder
// itself (reparse points not followed), held without delete sharing so that
// it can be neither renamed nor removed while it is open; its children are
// then reached by their full paths below it, and each child is checked not to
// be a reparse point before it is gone through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "os/files.h"
#include "os/native_file.h"

namespace korvane {

// A file created under a fresh name in a SafeFolder, open for writing.
struct NewFile {
  UniqueFile file;
  std::string name;
};

// One open folder.
class SafeFolder {
 public:
  // The folder at path; links in path itself are followed (it is the user's
  // own choice of folder).
  static Result<SafeFolder> open(const std::string& path);

  // The child folder name, never through a link: an error when name is a
  // link, is no folder, or does not exist.
  Result<SafeFolder> child(const std::string& name) const;

  // The child's own status, links not followed; nothing when it does not exist.
  Result<std::optional<FileInfo>> status(const std::string& name) const;

  // Creates the child folder (the umask applies).
  Status makeFolder(const std::string& name) const;

  // Creates a new file, exclusively, under a fresh hidden name; mode's nine
  // permission bits less the umask.
  Result<NewFile> createFile(std::uint32_t mode) const;

  // Renames the child from over the child to (a file or link there is
  // replaced, not followed).
  Status replace(const std::string& from, const std::string& to) const;

  // Renames the child from to the name to only when nothing is there; an
  // error, from left in place, when something is.
  Status placeNew(const std::string& from, const std::string& to) const;

  // True when the folder takes names that differ only in letter case for
  // the same entry: always on Windows, on macOS as its volume says, on Linux
  // for a case-insensitive (casefold) folder.
  bool foldsCase() const;

  // Removes the child file or link (never a folder).
  Status remove(const std::string& name) const;

  // Creates a symbolic link holding target under a fresh hidden name, which
  // it returns.
  Result<std::string> createLink(const std::string& target) const;

  // Opens the child regular file for reading, never through a link.
  Result<UniqueFile> openFile(const std::string& name) const;

  // The folder's path, for messages.
  const std::string& path() const { return path_; }

 private:
  SafeFolder(UniqueFile handle, std::string path)
      : handle_(std::move(handle)), path_(std::move(path)) {}

  UniqueFile handle_;
  std::string path_;
};

// A fresh hidden name for an entry being made (".korvane-" and eight random
// letters and digits, then ".part").
std::string freshEntryName();

// Sets the modification time of an open file to whole seconds since 1970.
Status setModificationTime(NativeFile file, std::int64_t seconds);

// Why a name (one path component) cannot be made on this system, or nothing
// when it can. POSIX takes any bytes but "/" and NUL; Windows wants valid
// UTF-8 without \ / : * ? " < > | or control characters, no trailing dot or
// space, no device name (CON, NUL, COM1 and the like), and no "~" followed by
// a digit, which could name another entry by its short name (GIT~1).
std::optional<std::string> badEntryName(const std::string& name);

}  // namespace korvane
