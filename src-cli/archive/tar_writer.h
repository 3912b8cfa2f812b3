// Tar members in the POSIX ustar format, with a PAX extended header only for
// the values that the ustar fields cannot hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "archive/gzip_stream.h"
#include "base/content_hash.h"
#include "os/native_file.h"

namespace korvane {

inline constexpr std::size_t kTarBlockSize = 512;

enum class TarType : char { Regular = '0', Symlink = '2', Folder = '5' };

// One member as its header describes it.
struct TarMember {
  std::string name;  // path below the archive's root, "/" between components
                     // (a folder's ending in "/")
  TarType type = TarType::Regular;
  std::uint32_t mode = 0;  // the nine permission bits
  std::uint64_t size = 0;  // content length; 0 for a link or a folder
  std::int64_t mtime = 0;  // whole seconds since 1970, possibly negative
  std::string linkTarget;  // links only; any length (PAX "linkpath" past 100 bytes)
};

// The header of a member: one ustar block (magic "ustar\0", version "00", the
// nine permission bits, owner and group 0 without names, device numbers 0),
// preceded by a PAX extended header (type x) when a value does not fit, with
// only the records needed, in this order: "path" when the name is not plain
// ASCII or is over 100 bytes and cannot be split at a "/" into the 155-byte
// prefix and the 100-byte name field; "size" from 8 GiB on; "mtime" before
// 1970 or from 2^33 seconds on; "linkpath" when the link target is not plain
// ASCII or is over 100 bytes. The extended header is named "PaxHeaders/"
// followed by the member's last name component, cut to 100 bytes; in the ustar
// block, a value carried by a record is left 0, a name carried by one is
// cut to fit and a link target carried by one is left empty. The result is a whole number of
// 512-byte blocks.
std::string tarHeader(const TarMember& member);

// Writes the member's header, then exactly member.size bytes read from content
// in chunks: where content ends early or cannot be read, the rest is zeros, so
// the following members keep their places; bytes past member.size are not
// read. Then zeros up to the next 512-byte boundary. False once the output has
// failed. When filled is given, it says whether zeros stood in for content;
// every piece of content written is added to copied, and to hash, when given.
bool writeFileMember(GzipWriter& out, const TarMember& member, NativeFile content,
                     bool* filled = nullptr, std::atomic<std::uint64_t>* copied = nullptr,
                     ContentHash* hash = nullptr);

// Writes a member that has a header only (a symbolic link, a folder).
bool writeHeaderMember(GzipWriter& out, const TarMember& member);

// Writes the two zero blocks that end the archive.
bool writeArchiveEnd(GzipWriter& out);

}  // namespace korvane
