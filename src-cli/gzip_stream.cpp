#define ZLIB_CONST
#include "gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files.h"

namespace {

constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};
constexpr int kLevel = 6;
constexpr int kRawWindowBits = -15;  // raw DEFLATE: the gzip framing is written here
constexpr int kMemLevel = 8;
constexpr std::size_t kDictionarySize = 32 * 1024;  // the DEFLATE window
// Blocks in flight per worker (two more are the one being filled and the one
// being written out): enough that a worker rarely waits for its next block.
constexpr unsigned kBlocksPerWorker = 4;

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

// Blocks compressed on worker threads and joined into one DEFLATE stream: each
// block is compressed afresh with the 32 KiB before it as dictionary, so it can
// refer back across the cut as a single stream would, and all but the last end
// with a sync flush, which closes the block on a byte boundary without marking
// the stream's end. A writer thread puts the blocks out in order and combines
// their CRCs. The caller fills blocks (reading files meanwhile) while earlier
// ones are compressed and written; it waits only when every block is in flight.
class ParallelBlocks : public GzipWriter::Engine {
 public:
  ParallelBlocks(NativeFile out, unsigned workers) : out_(out) {
    blocks_.resize(workers * kBlocksPerWorker + 2);
    for (std::unique_ptr<Block>& block : blocks_) {
      block = std::make_unique<Block>();
      block->input.reserve(kGzipBlockSize);
      free_.push_back(block.get());
    }
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { compressLoop(); });
    writer_ = std::thread([this] { writeLoop(); });
  }

  ~ParallelBlocks() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    workCv_.notify_all();
    compressedCv_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    writer_.join();
  }

  bool write(const unsigned char* data, std::size_t size) override {
    while (size > 0) {
      if (failed_) return false;
      if (!filling_ && !(filling_ = takeFreeBlock())) return false;
      // A full block is handed over only once more data comes, so that the
      // last block, finished with the stream's end, holds data whenever the
      // stream does.
      if (filling_->input.size() == kGzipBlockSize) {
        submit(false);
        continue;
      }
      std::size_t piece = std::min(size, kGzipBlockSize - filling_->input.size());
      filling_->input.insert(filling_->input.end(), data, data + piece);
      data += piece;
      size -= piece;
    }
    return !failed_;
  }

  bool finish() override {
    if (!filling_ && !(filling_ = takeFreeBlock())) return false;
    submit(true);
    std::unique_lock<std::mutex> lock(mu_);
    freedCv_.wait(lock, [&] { return finished_ || failed_; });
    return finished_;
  }

 private:
  struct Block {
    std::vector<unsigned char> dictionary;
    std::vector<unsigned char> input;
    std::vector<unsigned char> output;
    uLong crc = 0;
    bool last = false;
    bool compressed = false;
  };

  Block* takeFreeBlock() {
    std::unique_lock<std::mutex> lock(mu_);
    freedCv_.wait(lock, [&] { return failed_ || !free_.empty(); });
    if (failed_) return nullptr;
    Block* block = free_.back();
    free_.pop_back();
    block->input.clear();
    block->dictionary = tail_;
    return block;
  }

  void submit(bool last) {
    Block* block = filling_;
    filling_ = nullptr;
    std::size_t keep = std::min(block->input.size(), kDictionarySize);
    tail_.assign(block->input.end() - static_cast<std::ptrdiff_t>(keep), block->input.end());
    block->last = last;
    block->compressed = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      toCompress_.push_back(block);
      inOrder_.push_back(block);
    }
    workCv_.notify_one();
  }

  static void compress(z_stream& z, Block& block) {
    deflateReset(&z);
    if (!block.dictionary.empty()) {
      deflateSetDictionary(&z, block.dictionary.data(), static_cast<uInt>(block.dictionary.size()));
    }
    int mode = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    z.next_in = block.input.data();
    z.avail_in = static_cast<uInt>(block.input.size());
    block.output.resize(deflateBound(&z, block.input.size()) + 16);
    std::size_t have = 0;
    for (;;) {
      z.next_out = block.output.data() + have;
      z.avail_out = static_cast<uInt>(block.output.size() - have);
      int rc = deflate(&z, mode);
      have = block.output.size() - z.avail_out;
      if (block.last ? rc == Z_STREAM_END : z.avail_out != 0) break;
      block.output.resize(block.output.size() * 2);
    }
    block.output.resize(have);
    block.crc = crc32_z(crc32(0, nullptr, 0), block.input.data(), block.input.size());
  }

  void compressLoop() {
    z_stream z{};
    deflateInit2(&z, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
    for (;;) {
      Block* block;
      {
        std::unique_lock<std::mutex> lock(mu_);
        workCv_.wait(lock, [&] { return stop_ || !toCompress_.empty(); });
        if (stop_) break;
        block = toCompress_.front();
        toCompress_.pop_front();
      }
      compress(z, *block);
      {
        std::lock_guard<std::mutex> lock(mu_);
        block->compressed = true;
      }
      compressedCv_.notify_one();
    }
    deflateEnd(&z);
  }

  void writeLoop() {
    bool ok = writeBytes(out_, kGzipHeader, sizeof kGzipHeader);
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t length = 0;
    bool last = false;
    while (ok && !last) {
      Block* block;
      {
        std::unique_lock<std::mutex> lock(mu_);
        compressedCv_.wait(
            lock, [&] { return stop_ || (!inOrder_.empty() && inOrder_.front()->compressed); });
        if (stop_) return;
        block = inOrder_.front();
        inOrder_.pop_front();
      }
      ok = writeBytes(out_, block->output.data(), block->output.size());
      crc = crc32_combine(crc, block->crc, static_cast<z_off_t>(block->input.size()));
      length += block->input.size();
      last = block->last;
      if (ok && last) {
        std::string trailer = gzipTrailer(crc, length);
        ok = writeBytes(out_, trailer.data(), trailer.size());
      }
      std::lock_guard<std::mutex> lock(mu_);
      free_.push_back(block);
      freedCv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    failed_ = !ok;
    finished_ = ok;
    freedCv_.notify_all();
  }

  NativeFile out_;
  std::vector<std::unique_ptr<Block>> blocks_;
  Block* filling_ = nullptr;         // the caller's only
  std::vector<unsigned char> tail_;  // the caller's only: the end of the last block handed over
  std::mutex mu_;
  std::condition_variable workCv_;        // a block waits for a worker, or stop
  std::condition_variable compressedCv_;  // a block is compressed, or stop
  std::condition_variable freedCv_;       // a block is free again, or the writer is done
  std::deque<Block*> toCompress_;
  std::deque<Block*> inOrder_;  // handed over and not yet written, in stream order
  std::vector<Block*> free_;
  std::atomic<bool> failed_ = false;
  bool finished_ = false;
  bool stop_ = false;
  std::vector<std::thread> workers_;
  std::thread writer_;
};

}  // namespace

unsigned compressionWorkers() {
  return std::max(1u, std::thread::hardware_concurrency());
}

GzipWriter::GzipWriter(NativeFile out, unsigned workers) {
  if (workers <= 1) {
    engine_ = std::make_unique<SingleStream>(out);
  } else {
    engine_ = std::make_unique<ParallelBlocks>(out, workers);
  }
}

GzipWriter::~GzipWriter() = default;

bool GzipWriter::write(const void* data, std::size_t size) {
  return engine_->write(static_cast<const unsigned char*>(data), size);
}

bool GzipWriter::finish() {
  return engine_->finish();
}

struct GzipReader::State {
  NativeFile in;
  z_stream z{};
  bool open = false;      // inside a member
  bool ended = false;     // the source is at its end
  bool finished = false;  // clean end after the last member
  unsigned long members = 0;
  std::string error;
  std::vector<unsigned char> input = std::vector<unsigned char>(64 * 1024);

  // Refills the input when it is used up; false at the source's end.
  bool fill() {
    if (z.avail_in > 0) return true;
    if (ended) return false;
    std::int64_t got = readSome(in, input.data(), input.size());
    if (got < 0) {
      error = "cannot read the compressed data";
      return false;
    }
    if (got == 0) {
      ended = true;
      return false;
    }
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(got);
    return true;
  }
};

GzipReader::GzipReader(NativeFile in) : state_(std::make_unique<State>()) {
  state_->in = in;
  // 16 + 15: gzip framing with its header and trailer checked by zlib.
  if (inflateInit2(&state_->z, 16 + 15) != Z_OK) state_->error = "cannot start the decompressor";
}

GzipReader::~GzipReader() {
  inflateEnd(&state_->z);
}

Result<std::size_t> GzipReader::read(void* buffer, std::size_t size) {
  State& s = *state_;
  if (!s.error.empty()) return fail(s.error);
  if (s.finished || size == 0) return std::size_t{0};
  s.z.next_out = static_cast<Bytef*>(buffer);
  s.z.avail_out = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
  const uInt wanted = s.z.avail_out;
  while (s.z.avail_out == wanted) {
    if (!s.open) {
      // Between members: the end of the data, or the next member's magic.
      if (!s.fill()) {
        if (!s.error.empty()) return fail(s.error);
        s.finished = true;
        return std::size_t{0};
      }
      if (s.z.next_in[0] != 0x1f) {
        s.error = s.members == 0 ? "not gzip data" : "data after the end of the compressed stream";
        return fail(s.error);
      }
      inflateReset(&s.z);
      s.open = true;
      ++s.members;
    }
    if (!s.fill()) {
      if (s.error.empty()) s.error = "the compressed data is cut short";
      return fail(s.error);
    }
    int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.open = false;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      s.error = std::string("corrupt compressed data: ") + (s.z.msg ? s.z.msg : "unknown error");
      return fail(s.error);
    }
  }
  return static_cast<std::size_t>(wanted - s.z.avail_out);
}
