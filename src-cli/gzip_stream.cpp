#define ZLIB_CONST
#include "gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "files.h"

namespace {

constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};
constexpr int kLevel = 6;
constexpr int kRawWindowBits = -15;  // raw DEFLATE: the gzip framing is written here
constexpr int kMemLevel = 8;

void putLittleEndian32(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The eight trailer bytes: CRC-32, then the length modulo 2^32.
std::string gzipTrailer(uLong crc, std::uint64_t length) {
  unsigned char bytes[8];
  putLittleEndian32(bytes, static_cast<std::uint32_t>(crc));
  putLittleEndian32(bytes + 4, static_cast<std::uint32_t>(length));
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

bool writeBytes(NativeFile out, const void* data, std::size_t size) {
  std::string error;
  return writeAll(out, data, size, error);
}

}  // namespace

class GzipWriter::Engine {
 public:
  virtual ~Engine() = default;
  virtual bool write(const unsigned char* data, std::size_t size) = 0;
  virtual bool finish() = 0;
};

namespace {

// One DEFLATE stream on the caller's thread, written out in 64 KiB pieces.
class SingleStream : public GzipWriter::Engine {
 public:
  explicit SingleStream(NativeFile out) : out_(out), buffer_(64 * 1024) {
    deflateInit2(&z_, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
    std::copy(std::begin(kGzipHeader), std::end(kGzipHeader), buffer_.begin());
    used_ = sizeof kGzipHeader;
  }
  ~SingleStream() override { deflateEnd(&z_); }

  bool write(const unsigned char* data, std::size_t size) override {
    if (failed_) return false;
    crc_ = crc32_z(crc_, data, size);
    length_ += size;
    while (size > 0) {
      uInt piece = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
      z_.next_in = data;
      z_.avail_in = piece;
      do {
        deflateInto(Z_NO_FLUSH);
        if (used_ == buffer_.size() && !flush()) return false;
      } while (z_.avail_in > 0);
      data += piece;
      size -= piece;
    }
    return true;
  }

  bool finish() override {
    if (failed_) return false;
    while (deflateInto(Z_FINISH) != Z_STREAM_END) {
      if (!flush()) return false;
    }
    std::string trailer = gzipTrailer(crc_, length_);
    if (buffer_.size() - used_ < trailer.size() && !flush()) return false;
    std::copy(trailer.begin(), trailer.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ += trailer.size();
    return flush();
  }

 private:
  int deflateInto(int mode) {
    z_.next_out = buffer_.data() + used_;
    z_.avail_out = static_cast<uInt>(buffer_.size() - used_);
    int rc = deflate(&z_, mode);
    used_ = buffer_.size() - z_.avail_out;
    return rc;
  }

  bool flush() {
    if (!writeBytes(out_, buffer_.data(), used_)) failed_ = true;
    used_ = 0;
    return !failed_;
  }

  NativeFile out_;
  z_stream z_{};
  std::vector<unsigned char> buffer_;
  std::size_t used_ = 0;
  uLong crc_ = crc32(0, nullptr, 0);
  std::uint64_t length_ = 0;
  bool failed_ = false;
};

}  // namespace

unsigned compressionWorkers() {
  return std::max(1u, std::thread::hardware_concurrency());
}

GzipWriter::GzipWriter(NativeFile out, unsigned /*workers*/)
    : engine_(std::make_unique<SingleStream>(out)) {}

GzipWriter::~GzipWriter() = default;

bool GzipWriter::write(const void* data, std::size_t size) {
  return engine_->write(static_cast<const unsigned char*>(data), size);
}

bool GzipWriter::finish() {
  return engine_->finish();
}
