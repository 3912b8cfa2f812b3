// The local file system: paths, entry status, folder listings and whole-file
// reads. Paths are UTF-8 text with the platform's separator. Errors carry the
// system's reason only ("permission denied"); callers name the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "os/native_file.h"

namespace korvane {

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
// repeated or trailing separators, no "." or ".." components. On Windows a
// drive-relative path ("C:proj") is taken against that drive's current folder
// and a root-relative one ("\proj") against the current folder's drive.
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
  // Which entry this is: two reports of the same entry carry the same pair,
  // and no two entries that exist at once share one. The device and inode
  // numbers; on Windows the volume serial number and the file index (both 0
  // when the entry could not be opened to ask).
  std::uint64_t device = 0;
  std::uint64_t fileId = 0;
};

// The status of the entry at path, following symbolic links when asked; an
// error when the entry does not exist or cannot be queried.
Result<FileInfo> fileStatus(const std::string& path, bool followLinks);

// The names in a folder (without "." and ".."), sorted in lexical byte order;
// an error when the folder cannot be listed.
Result<std::vector<std::string>> listFolder(const std::string& path);

// The target text of a symbolic link.
Result<std::string> readLinkTarget(const std::string& path);

// The path made absolute with every link in it followed: where the entry
// really is. An error when it does not exist or cannot be reached.
Result<std::string> resolvedPath(const std::string& path);

// Opens a file for reading.
Result<UniqueFile> openForReading(const std::string& path);

// Opens for reading the regular file that fileStatus(path, followLinks)
// reported as seen, and only that file: without followLinks a link at path is
// not followed, and an entry that is now a link, a folder, a named pipe or a
// device, or another file than the one seen (its identity differs), is not
// read at all and gives an error. Opening never waits, even for a named pipe
// that has taken the file's place. The check covers the entry's kind and
// identity alone: a file whose content, size or time changed is still itself.
Result<UniqueFile> openFileAsSeen(const std::string& path, const FileInfo& seen, bool followLinks);

// Reads a whole file of at most limit bytes; an error when it cannot be read
// (absent, a folder, unreadable, or larger than limit).
Result<std::string> readWholeFile(const std::string& path, std::size_t limit);

// Creates a new file, exclusively and readable by the owner only, in folder
// under a unique name made of prefix, six random characters and suffix.
struct CreatedFile {
  UniqueFile file;
  std::string path;
};
Result<CreatedFile> createUniqueFile(const std::string& folder, const std::string& prefix,
                                     const std::string& suffix);

// Removes a file.
Status removeFile(const std::string& path);

// Removes a folder that is empty.
Status removeEmptyFolder(const std::string& path);

// Makes the folder at path, entered by its owner alone (mode 0700; on Windows
// an access list that admits the current user alone), or makes the folder
// that is already there so on POSIX; an error when path is no folder.
Status makePrivateFolder(const std::string& path);

// Why the entry at path is not its owner's alone (POSIX: another user owns it,
// or its group or others have permissions), nothing when it is or cannot be
// told (Windows, where the access lists of this program's own files admit
// their owner alone).
std::optional<std::string> openToOthers(const std::string& path);

}  // namespace korvane
