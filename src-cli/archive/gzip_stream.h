// A gzip compressor that writes one gzip member to a native file as the data
// arrives: header 1f 8b 08 with no flags, modification time 0, extra flags 0
// and operating system 255; DEFLATE at level 6, or at the level that keeps up
// with the output's reader; CRC-32 and length trailer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "archive/deflate_pace.h"
#include "base/result.h"
#include "os/native_file.h"

namespace korvane {

// The uncompressed bytes that are judged, and compressed, at a time.
inline constexpr std::size_t kGzipBlockSize = 128 * 1024;

// The most memory that the compressor's blocks and deflate states take,
// whatever the number of workers asked for: fewer workers compress where more
// would not fit. 4 MiB holds four workers with zlib alone, three with the fast
// DEFLATE's states (archive/fast_deflate.h) beside zlib's; they keep ahead of
// a 1 Gbit/s link at level 1 and of 100 Mbit/s at level 6, and leave the
// whole program near its 16 MiB on any machine.
inline constexpr std::size_t kGzipMemoryLimit = 4 * 1024 * 1024;

// The number of compression workers for this process: the CPUs it may use
// (usableCpuCount), at least 1.
unsigned compressionWorkers();

// Starts a thread running body, as constructing a std::thread does, and throws
// std::system_error as it does when no thread can be started.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// How a GzipWriter compresses.
struct GzipOptions {
  // The compression threads wanted; 0 or 1 compresses on the calling thread.
  unsigned workers = 1;
  // Starts each of the writer's threads; empty for std::thread.
  ThreadStarter startThread;
  // Picks the level (6, 1 or 0) of each block that compresses, as it is
  // compressed, from what the writer has measured of its output and its
  // levels (DeflatePace); chooseDeflateLevel follows the output's reader.
  // Empty: level 6 for every one.
  std::function<int(const PaceRates&)> chooseLevel;
};

// Compresses everything written into one gzip member on out.
//
// The data is judged in blocks of kGzipBlockSize, cheaply: from the
// frequencies of its bytes and one sample deflated quickly with the 32 KiB
// before it as the dictionary it would have. A block that promises to shrink
// by 3 % is deflated at level 6; any other (already compressed data: images,
// archives, checkpoints) goes out as stored DEFLATE blocks instead of being
// deflated at great cost for nothing, but for its 4 KiB pieces whose byte
// frequencies alone promise a gain (tar headers, padding), which are deflated
// within it. A block that deflating would make larger is stored. With a
// chooseLevel, a block that promises to shrink is deflated at the level it
// picks instead of 6 (stored at 0); on workers, level 1 goes through the fast
// DEFLATE where the build has one. The writer times each write to out and
// each level's blocks for it.
//
// With one worker the data is compressed as a single DEFLATE stream on the
// calling thread, switched to storing (level 0) for what is judged
// incompressible. With more, each block is compressed on one of that many
// worker threads with the 32 KiB of data before it as dictionary and ended
// with a sync flush (a stored block ends on a byte boundary of its own), so the
// pieces join into one DEFLATE stream; a separate thread writes them to out in
// order. Two blocks per worker are in flight, and the workers are at most as
// many as kGzipMemoryLimit holds, so memory stays bounded whatever the amount
// of data and the number of CPUs. A thread that cannot be started leaves the
// writer with the workers started before it; with none (or without the writing
// thread), it compresses on the calling thread.
//
// The writer does not own out. The first failed write to out (the reader went
// away) makes every later call return false at once.
class GzipWriter {
 public:
  GzipWriter(NativeFile out, unsigned workers);
  GzipWriter(NativeFile out, const GzipOptions& options);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Adds bytes to the member; false once writing to out has failed.
  bool write(const void* data, std::size_t size);
  // Ends the member (last block, trailer) once all earlier data is written;
  // true when the whole member reached out. Nothing may be written after it.
  bool finish();

  // The threads compressing: 0 when the calling thread compresses.
  unsigned workers() const;
  // The bytes that the blocks and deflate states hold now; asked after
  // finish, it is the most they held.
  std::size_t heldBytes() const;

  class Engine;

 private:
  std::unique_ptr<Engine> engine_;
};

// Where a GzipReader's compressed bytes come from, a piece at a time: each
// call gives the next piece, which stays as it is until the next call; an
// empty piece at the end of the data; an error when it cannot be read.
using GzipSource = std::function<Result<std::string_view>()>;

// Reads gzip data as it arrives and gives the uncompressed bytes, each member
// checked against its CRC-32 and length; data that ends inside a member is an
// error. From a native file: one member or several in a row (as concatenated
// gzip files are), and anything after the last member that is not another
// gzip member is an error; memory stays at the decompressor's state and one
// input buffer. From a GzipSource: one member, inflated straight from the
// source's pieces, and the reading ends with it, so that what follows it in
// the same stream stays the caller's (rest()). The reader does not own in.
class GzipReader {
 public:
  explicit GzipReader(NativeFile in);
  explicit GzipReader(GzipSource source);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Up to size uncompressed bytes; 0 once the last member has ended cleanly.
  // After an error every later call returns the same error.
  Result<std::size_t> read(void* buffer, std::size_t size);
  // Whether read has returned 0: the data (from a GzipSource, its member)
  // has ended cleanly.
  bool ended() const;
  // Once ended, from a GzipSource: the bytes of the source's last piece after
  // the member's end, which the source gives no more.
  std::string_view rest() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace korvane
