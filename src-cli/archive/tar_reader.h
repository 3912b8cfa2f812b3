// Reads a gzip-compressed tar archive as a stream from a native file (a file,
// or the read end of a pipe from another program) or from the pieces of a
// stream that holds more than the archive: one entry at a time, its data in
// chunks, so memory stays bounded whatever the archive holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/gzip_stream.h"
#include "base/result.h"
#include "os/native_file.h"

namespace korvane {

enum class TarEntryType {
  Regular,   // type '0', '\0' or '7'
  Folder,    // type '5', or an old-style '\0' entry whose name ends in "/"
  Symlink,   // type '2'
  HardLink,  // type '1'; linkTarget names an earlier member
  Other,     // devices, named pipes, sparse files, volume labels, unknown types
};

// One entry as its headers describe it, the extended ones applied.
struct TarEntry {
  std::string name;  // as archived ("./out/model.pt"); PAX path or GNU long name when given
  TarEntryType type = TarEntryType::Other;
  char typeFlag = '0';          // the header's own type byte, to name what an Other entry is
  std::uint32_t mode = 0;       // the nine permission bits
  std::uint64_t size = 0;       // bytes of data that read() gives for this entry
  std::int64_t mtime = 0;       // whole seconds since 1970, at or below the time
  std::uint32_t mtimeNsec = 0;  // nanoseconds past mtime, from a PAX fraction; else 0
  std::string linkTarget;       // links: PAX linkpath, GNU long link name or the ustar field
};

// Understands POSIX ustar (with its 155-byte prefix), GNU tar's own headers
// (magic "ustar  ", 'L' and 'K' long names, base-256 numbers), PAX extended
// headers ('x': path, linkpath, size, mtime; GNU.sparse keys make the entry
// Other) and global ones ('g', ignored), and old headers without magic. Each
// header's checksum is checked. The archive ends with two zero blocks; what
// follows them is read and discarded so that the gzip data is checked to its
// end and the writer can finish. An archive that ends before its end blocks or
// inside an entry, a bad checksum, a broken number, an entry over 2^62 bytes
// or an extended header over
// 1 MiB is an error that says so; after one, every call returns it again.
class TarReader {
 public:
  explicit TarReader(NativeFile source);
  // The archive as the one gzip member that source begins with (GzipReader):
  // once the member has ended, rest() holds what the source's last piece held
  // past it.
  explicit TarReader(GzipSource source);

  // The next entry, skipping whatever is left of the current one's data;
  // nothing at the end of the archive.
  Result<std::optional<TarEntry>> next();

  // Up to size bytes of the current entry's data; 0 at its end.
  Result<std::size_t> read(void* buffer, std::size_t size);

  // Whether the compressed data has ended cleanly (GzipReader::ended):
  // always so once next() has said there are no more entries, and also when
  // an archive cut short fails inside a whole gzip member.
  bool memberEnded() const { return gzip_.ended(); }
  // Once memberEnded, from a GzipSource: the bytes past its member.
  std::string_view rest() const { return gzip_.rest(); }

 private:
  Status readExact(char* buffer, std::size_t size);
  Status skip(std::uint64_t size);
  Result<std::string> readSmallData(std::uint64_t size);
  Error failWith(std::string message);

  GzipReader gzip_;
  std::uint64_t remaining_ = 0;  // data bytes of the current entry not yet read
  std::uint64_t padding_ = 0;    // zeros after them, up to the next block
  bool finished_ = false;
  std::string error_;
};

}  // namespace korvane
