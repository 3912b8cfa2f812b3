// Native files: the operating system's descriptors (handles on Windows), the
// one owner that closes them, pipes, and plain reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace korvane {

// An operating-system file descriptor (or, on Windows, a handle) as an integer.
using NativeFile = std::intptr_t;
inline constexpr NativeFile kNoFile = -1;

// Owns one native file and closes it on destruction.
class UniqueFile {
 public:
  UniqueFile() = default;
  explicit UniqueFile(NativeFile f) : file_(f) {}
  UniqueFile(UniqueFile&& o) noexcept : file_(o.release()) {}
  UniqueFile& operator=(UniqueFile&& o) noexcept;
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  ~UniqueFile() { reset(); }

  NativeFile get() const { return file_; }
  bool valid() const { return file_ != kNoFile; }
  // Gives up ownership without closing.
  NativeFile release();
  // Closes the file now (if open); returns false when closing reported an error.
  bool reset();

 private:
  NativeFile file_ = kNoFile;
};

// A pipe whose two ends are not inherited by any child unless handed to one
// explicitly through a Wiring, so the reader sees end-of-stream as soon as the
// writer closes its end.
struct Pipe {
  UniqueFile read;
  UniqueFile write;
};
// Creates a pipe, widened as widenPipe does.
Result<Pipe> makePipe();

// Where the system lets a pipe hold more than its default (Linux: 1 MiB,
// against 64 KiB), gives the pipe at file that room, so that the archive's
// writer, ssh and the merge take turns less often. Anything else, or a limit
// below it, is left as it is.
void widenPipe(NativeFile file);

// Reads up to size bytes; returns the count, 0 at the end, -1 on error.
std::int64_t readSome(NativeFile file, void* buffer, std::size_t size);

// Writes all bytes, or says why it could not.
Status writeAll(NativeFile file, const void* data, std::size_t size);

// The program's standard output as a native file; closing it ends the
// program's output.
NativeFile standardOutputFile();

// The reason for the last failed system call of this thread (errno, or
// GetLastError on Windows) as lower-case text, such as "permission denied".
std::string lastErrorText();

}  // namespace korvane
