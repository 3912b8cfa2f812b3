// A gzip compressor that writes one gzip member to a native file as the data
// arrives: header 1f 8b 08 with no flags, modification time 0, extra flags 0
// and operating system 255; DEFLATE at level 6; CRC-32 and length trailer.
#pragma once

#include <cstddef>
#include <memory>

#include "process.h"
#include "result.h"

// The uncompressed bytes that one worker compresses at a time.
inline constexpr std::size_t kGzipBlockSize = 128 * 1024;

// The number of compression workers this machine supports: its hardware
// threads, at least 1.
unsigned compressionWorkers();

// Compresses everything written into one gzip member on out. With one worker
// the data is compressed as a single DEFLATE stream on the calling thread.
// With more, it is cut into blocks of kGzipBlockSize, each compressed on one of
// that many worker threads with the 32 KiB before it as dictionary and ended
// with a sync flush, so the pieces join into one DEFLATE stream; a separate
// thread writes them to out in order. At most a few blocks per worker are in
// flight, so memory stays bounded whatever the amount of data. The writer does
// not own out. The first failed write to out (the reader went away) makes
// every later call return false at once.
class GzipWriter {
 public:
  GzipWriter(NativeFile out, unsigned workers);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Adds bytes to the member; false once writing to out has failed.
  bool write(const void* data, std::size_t size);
  // Ends the member (last block, trailer) once all earlier data is written;
  // true when the whole member reached out. Nothing may be written after it.
  bool finish();

  class Engine;

 private:
  std::unique_ptr<Engine> engine_;
};

// Reads gzip data from a native file as it arrives and gives the uncompressed
// bytes: one member or several in a row (as concatenated gzip files are), each
// checked against its CRC-32 and length. Anything after the last member that
// is not another gzip member is an error, as is data that ends inside one.
// Memory stays at the decompressor's state and one input buffer. The reader
// does not own in.
class GzipReader {
 public:
  explicit GzipReader(NativeFile in);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Up to size uncompressed bytes; 0 once the last member has ended cleanly.
  // After an error every later call returns the same error.
  Result<std::size_t> read(void* buffer, std::size_t size);

  struct State;

 private:
  std::unique_ptr<State> state_;
};
