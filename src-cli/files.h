// The local file system: paths, entry status, folder listings and plain reads
// and writes. Paths are UTF-8 text with the platform's separator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

// The platform's path separator.
char pathSeparator();

// The length of the root that begins path, 0 for a relative path: "/" on
// POSIX; on Windows a drive with its separator (C:\ in "C:\work"), a drive
// alone ("C:work", relative to that drive's current folder), a share
// (\\server\share\ in "\\server\share\x") or a lone separator (the current
// drive's root). Cleaning keeps the root; ".." never climbs above one that
// ends in a separator.
std::size_t pathRootLength(const std::string& path);

// Joins two path pieces with the separator; an empty first piece yields the second.
std::string joinPath(const std::string& a, const std::string& b);

// The user's home folder (HOME; USERPROFILE on Windows), or empty text when it
// cannot be determined.
std::string homeFolder();

// The system's temporary folder: TMPDIR when set, else /tmp; on Windows the
// one GetTempPathW names (from TMP or TEMP), without its trailing separator.
std::string tempFolder();

// The current folder, or empty text when it cannot be read.
std::string currentFolder();

// The path made absolute against the current folder and lexically cleaned: no
// repeated or trailing separators, no "." or ".." components.
std::string absolutePath(const std::string& path);

// Lexical cleaning of an absolute or relative path, as above.
std::string cleanPath(const std::string& path);

// The last component of a cleaned path ("" for the root).
std::string baseName(const std::string& path);

// The path without its last component (the root stays the root).
std::string parentFolder(const std::string& path);

enum class EntryKind { Folder, Regular, Symlink, Other };

// What the file system reports about one entry.
struct FileInfo {
  EntryKind kind = EntryKind::Other;
  std::uint32_t mode = 0;  // the nine permission bits
  std::uint64_t size = 0;
  std::int64_t mtimeSec = 0;
  std::int64_t mtimeNsec = 0;  // 0 to 999999999, added to mtimeSec
  // Which entry this is: device and inode on POSIX; on Windows the volume's
  // serial number and the file index. 0 where the system did not say.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The status of the entry at path, following symbolic links when asked;
// nothing when the entry does not exist or cannot be queried.
std::optional<FileInfo> fileStatus(const std::string& path, bool followLinks);

// The names in a folder (without "." and ".."), sorted in lexical byte order;
// nothing when the folder cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::string& path);

// The target text of a symbolic link; nothing when it cannot be read.
std::optional<std::string> readLinkTarget(const std::string& path);

// Opens a file for reading; invalid when it cannot be opened.
UniqueFile openForReading(const std::string& path);

// Reads up to size bytes; returns the count, 0 at the end, -1 on error.
std::int64_t readSome(NativeFile file, void* buffer, std::size_t size);

// Writes all bytes; false (with errno-style reason in error) when it cannot.
bool writeAll(NativeFile file, const void* data, std::size_t size, std::string& error);

// Reads a whole file of at most limit bytes; nothing when it cannot be read
// (absent, a folder, unreadable, or larger than limit).
std::optional<std::string> readWholeFile(const std::string& path, std::size_t limit);

// Creates a new file, exclusively and readable by the owner only, in folder
// under a unique name made of prefix, six random characters and suffix. Returns
// the open file and fills path; invalid (with error) when it cannot be created.
UniqueFile createUniqueFile(const std::string& folder, const std::string& prefix,
                            const std::string& suffix, std::string& path, std::string& error);

// Removes a file; false when it could not be removed.
bool removeFile(const std::string& path);

// The program's standard output as a native file; closing it ends the
// program's output.
NativeFile standardOutputFile();
