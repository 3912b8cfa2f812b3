#define ZLIB_CONST
#include "archive/gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "archive/fast_deflate.h"
#include "os/cpu_count.h"
#include "os/files.h"

namespace korvane {

namespace {

constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};
constexpr int kLevel = 6;
constexpr int kRawWindowBits = -15;  // raw DEFLATE: the gzip framing is written here
constexpr int kMemLevel = 8;
constexpr std::size_t kDictionarySize = 32 * 1024;  // the DEFLATE window

// Judging a block, cheaply. Its pieces of kPieceSize are counted byte by
// byte: when their byte frequencies promise that entropy coding saves 3 % of
// the block, it is deflated whole. Data whose bytes look random (already
// compressed data: images, archives, checkpoints) may still repeat itself
// within the window, so one sample of kProbeSampleSize from the block's middle
// is deflated at kProbeLevel with the window before it as dictionary, as the
// real compression would see it: shrinking by 3 % there deflates the block
// whole too. Otherwise the block is stored, but for the pieces whose byte
// frequencies alone promise kPieceSaving bytes (tar headers and the zeros
// padding a member, a small source file between large binaries): those are
// deflated at level 6 within it. Judging costs about a tenth of deflating a
// block of random bytes. Blocks under kProbeMinimum (the last one) are
// deflated without judging.
constexpr std::size_t kPieceSize = 4 * 1024;
constexpr std::size_t kPieces = kGzipBlockSize / kPieceSize;
constexpr std::size_t kPieceSaving = 128;
constexpr std::size_t kSavingPercent = 3;
constexpr int kProbeLevel = 1;
constexpr std::size_t kProbeSampleSize = 4 * 1024;
constexpr std::size_t kProbeMinimum = 16 * 1024;

// Which pieces of a block are deflated, piece k by bit k: all of them (the
// block deflated whole), some, or none (the block stored).
using PieceMask = std::uint32_t;
constexpr PieceMask kAllPieces = ~PieceMask{0};
static_assert(kPieces <= 32 && kGzipBlockSize % kPieceSize == 0);

// A stored DEFLATE block holds at most 65535 bytes behind a 5-byte head.
constexpr std::size_t kStoredPiece = 65535;
constexpr std::size_t storedSize(std::size_t size) {
  return size + 5 * std::max<std::size_t>(1, (size + kStoredPiece - 1) / kStoredPiece);
}
// A block's output: its stored form, or its deflated form when no larger.
constexpr std::size_t kOutputCapacity = storedSize(kGzipBlockSize) + 1;

// Memory: a worker's deflate states (zlib's window, hash chains and pending
// output, and the fast DEFLATE's where there is one) and a block (dictionary,
// input, output). Two blocks per worker are in flight, two more are the one
// being filled and the one being written out.
constexpr std::size_t kDeflateStateSize =
    (std::size_t{1} << (15 + 2)) + (std::size_t{1} << (kMemLevel + 9)) + 8 * 1024;
constexpr std::size_t kBlockMemory = kDictionarySize + kGzipBlockSize + kOutputCapacity;
constexpr unsigned kBlocksPerWorker = 2;
unsigned maxWorkers() {
  return static_cast<unsigned>(
      (kGzipMemoryLimit - 2 * kBlockMemory - kDictionarySize) /
      (kDeflateStateSize + fastDeflaterBytes() + kBlocksPerWorker * kBlockMemory));
}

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
  return writeAll(out, data, size).ok();
}

// zlib's allocations, counted in the atomic that opaque points to, so that the
// writer can say what it holds.
voidpf countedAlloc(voidpf opaque, uInt items, uInt size) {
  std::size_t bytes = std::size_t{items} * size;
  auto* block = static_cast<std::max_align_t*>(std::malloc(bytes + sizeof(std::max_align_t)));
  if (!block) return Z_NULL;
  *reinterpret_cast<std::size_t*>(block) = bytes;
  static_cast<std::atomic<std::size_t>*>(opaque)->fetch_add(bytes);
  return block + 1;
}

void countedFree(voidpf opaque, voidpf address) {
  auto* block = static_cast<std::max_align_t*>(address) - 1;
  static_cast<std::atomic<std::size_t>*>(opaque)->fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

void initDeflate(z_stream& z, int level, std::atomic<std::size_t>& counter) {
  z.zalloc = countedAlloc;
  z.zfree = countedFree;
  z.opaque = &counter;
  deflateInit2(&z, level, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
}

// The bytes that entropy coding could save on size bytes (at most
// kPieceSize), judged from how often each byte value occurs in them.
std::size_t frequencySaving(const unsigned char* data, std::size_t size) {
  // c * log2(c) for every count c a piece can hold.
  static const std::vector<double> kCountBits = [] {
    std::vector<double> bits(kPieceSize + 1, 0.0);
    for (std::size_t c = 1; c <= kPieceSize; ++c) bits[c] = c * std::log2(static_cast<double>(c));
    return bits;
  }();
  std::uint32_t counts[256] = {};
  for (std::size_t i = 0; i < size; ++i) ++counts[data[i]];
  double bits = kCountBits[size];
  for (std::uint32_t count : counts) bits -= kCountBits[count];
  return size - std::min(size, static_cast<std::size_t>(bits / 8));
}

// Whether the sample from the middle of the size bytes at data shrinks by
// kSavingPercent when deflated quickly with the window before it (the
// history bytes before data in memory are the stream's data before it).
// scratch takes the sample's output; it holds at least kProbeSampleSize
// bytes. z is left at the probe's level, to be reset before its next use.
bool sampleShrinks(z_stream& z, const unsigned char* data, std::size_t size, std::size_t history,
                   unsigned char* scratch, std::size_t scratchSize) {
  std::size_t at = (size - kProbeSampleSize) / 2;
  std::size_t dictionary = std::min(kDictionarySize, history + at);
  deflateReset(&z);
  deflateParams(&z, kProbeLevel, Z_DEFAULT_STRATEGY);
  deflateSetDictionary(&z, data + at - dictionary, static_cast<uInt>(dictionary));
  z.next_in = data + at;
  z.avail_in = static_cast<uInt>(kProbeSampleSize);
  z.next_out = scratch;
  z.avail_out = static_cast<uInt>(scratchSize);
  // Output that fills the scratch is no smaller than the sample.
  deflate(&z, Z_FINISH);
  std::size_t packed = scratchSize - z.avail_out;
  return packed * 100 <= kProbeSampleSize * (100 - kSavingPercent);
}

// Which pieces of the size bytes at data to deflate (see kPieceSize); the
// arguments as for sampleShrinks.
PieceMask piecesToDeflate(z_stream& z, const unsigned char* data, std::size_t size,
                          std::size_t history, unsigned char* scratch, std::size_t scratchSize) {
  if (size < kProbeMinimum) return kAllPieces;
  std::size_t saving = 0;
  PieceMask sparse = 0;
  for (std::size_t k = 0; k * kPieceSize < size; ++k) {
    std::size_t piece =
        frequencySaving(data + k * kPieceSize, std::min(kPieceSize, size - k * kPieceSize));
    saving += piece;
    if (piece >= kPieceSaving) sparse |= PieceMask{1} << k;
  }
  if (saving * 100 >= size * kSavingPercent) return kAllPieces;
  if (sampleShrinks(z, data, size, history, scratch, scratchSize)) return kAllPieces;
  return sparse;
}

// The level for piece k under a mask: level for the pieces it deflates.
int pieceLevel(PieceMask mask, std::size_t k, int level) {
  return (mask >> k) & 1 ? level : 0;
}

// The seconds since a moment of the steady clock.
double secondsSince(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Writes to out, telling the pace how long the reader took to take the bytes
// and how long since the last write ended (at lastEnd, moved to now).
bool timedWrite(NativeFile out, const void* data, std::size_t size, DeflatePace& pace,
                std::chrono::steady_clock::time_point& lastEnd) {
  auto began = std::chrono::steady_clock::now();
  bool ok = writeBytes(out, data, size);
  auto ended = std::chrono::steady_clock::now();
  pace.wrote(size, std::chrono::duration<double>(ended - began).count(),
             std::chrono::duration<double>(ended - lastEnd).count());
  lastEnd = ended;
  return ok;
}

// Writes size bytes as stored DEFLATE blocks at out, the last one final when
// last; returns the bytes written, storedSize(size).
std::size_t storeInto(unsigned char* out, const unsigned char* data, std::size_t size, bool last) {
  unsigned char* start = out;
  do {
    std::size_t piece = std::min(size, kStoredPiece);
    // BFINAL and BTYPE 00 in the low bits, then the byte's padding.
    *out++ = last && piece == size ? 1 : 0;
    std::uint16_t length = static_cast<std::uint16_t>(piece);
    std::uint16_t complement = static_cast<std::uint16_t>(~length);
    for (std::uint16_t value : {length, complement}) {
      *out++ = static_cast<unsigned char>(value & 0xff);
      *out++ = static_cast<unsigned char>(value >> 8);
    }
    std::memcpy(out, data, piece);
    out += piece;
    data += piece;
    size -= piece;
  } while (size > 0);
  return static_cast<std::size_t>(out - start);
}

std::thread startStdThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

}  // namespace

class GzipWriter::Engine {
 public:
  virtual ~Engine() = default;
  virtual bool write(const unsigned char* data, std::size_t size) = 0;
  virtual bool finish() = 0;
  virtual unsigned workers() const = 0;
  virtual std::size_t heldBytes() const = 0;
};

namespace {

// One DEFLATE stream on the caller's thread, written out in 64 KiB pieces.
// The data gathers into blocks behind the window before them; each block is
// judged and fed to the stream at level 6, or at level 0 (stored blocks) when
// it does not compress. Data that all compresses goes through as one level 6
// stream, exactly as without judging. With a chooseLevel, a block at level 1
// goes through the fast DEFLATE where the build has one: zlib's block under
// way ends with a sync flush, the fast piece follows with the window as its
// dictionary, and zlib takes up after it with the piece's data as its own.
class SingleStream : public GzipWriter::Engine {
 public:
  SingleStream(NativeFile out, std::function<int(const PaceRates&)> chooseLevel)
      : out_(out),
        chooseLevel_(std::move(chooseLevel)),
        buffer_(64 * 1024),
        scratch_(kProbeSampleSize + 64) {
    initDeflate(z_, kLevel, stateBytes_);
    initDeflate(probe_, kProbeLevel, stateBytes_);
    data_.reserve(kDictionarySize + kGzipBlockSize);
    std::copy(std::begin(kGzipHeader), std::end(kGzipHeader), buffer_.begin());
    used_ = sizeof kGzipHeader;
  }
  ~SingleStream() override {
    deflateEnd(&z_);
    deflateEnd(&probe_);
  }

  bool write(const unsigned char* data, std::size_t size) override {
    if (failed_) return false;
    crc_ = crc32_z(crc_, data, size);
    length_ += size;
    while (size > 0) {
      std::size_t piece = std::min(size, history_ + kGzipBlockSize - data_.size());
      data_.insert(data_.end(), data, data + piece);
      data += piece;
      size -= piece;
      if (data_.size() == history_ + kGzipBlockSize && !compressBlock(false)) return false;
    }
    return true;
  }

  bool finish() override {
    if (failed_ || !compressBlock(true)) return false;
    std::string trailer = gzipTrailer(crc_, length_);
    return put(reinterpret_cast<const unsigned char*>(trailer.data()), trailer.size()) && flush();
  }

  unsigned workers() const override { return 0; }

  std::size_t heldBytes() const override {
    return stateBytes_ + buffer_.capacity() + scratch_.capacity() + data_.capacity() +
           fastOut_.capacity();
  }

 private:
  // Feeds the gathered block to the stream, each piece at the level that
  // judging (and the pace) gives it, and keeps the window's worth of it as the
  // next block's history; the last block ends the stream.
  bool compressBlock(bool last) {
    auto began = std::chrono::steady_clock::now();
    double writing = writeSeconds_;
    uLong before = z_.total_out;
    const unsigned char* block = data_.data() + history_;
    std::size_t size = data_.size() - history_;
    PieceMask mask =
        piecesToDeflate(probe_, block, size, history_, scratch_.data(), scratch_.size());
    int level = chooseLevel_ ? chooseLevel_(pace_.rates()) : kLevel;
    std::size_t fastSize = 0;
    if (mask == kAllPieces && level == 1 && !fast_ && (fast_ = makeFastDeflater(stateBytes_))) {
      fastOut_.resize(kOutputCapacity);
    }
    if (mask == kAllPieces && level == 1 && fast_) {
      if (!syncFlush()) return false;
      fastSize = fast_->deflate(block, size, history_, last, fastOut_.data(), fastOut_.size());
      if (fastSize > storedSize(size)) fastSize = 0;
    }
    if (fastSize > 0) {
      if (!put(fastOut_.data(), fastSize)) return false;
      std::size_t window = std::min(data_.size(), kDictionarySize);
      deflateSetDictionary(&z_, data_.data() + data_.size() - window, static_cast<uInt>(window));
    } else {
      for (std::size_t k = 0; k * kPieceSize < size; ++k) {
        if (!setLevel(pieceLevel(mask, k, mask == kAllPieces ? level : kLevel))) return false;
        z_.next_in = block + k * kPieceSize;
        z_.avail_in = static_cast<uInt>(std::min(kPieceSize, size - k * kPieceSize));
        do {
          deflateInto(Z_NO_FLUSH);
          if (z_.avail_out == 0 && !flush()) return false;
        } while (z_.avail_in > 0);
      }
      while (last && deflateInto(Z_FINISH) != Z_STREAM_END) {
        if (!flush()) return false;
      }
    }
    if (chooseLevel_ && mask == kAllPieces) {
      pace_.compressed(level, size, fastSize > 0 ? fastSize : z_.total_out - before,
                       secondsSince(began) - (writeSeconds_ - writing));
    }
    history_ = std::min(data_.size(), kDictionarySize);
    std::memmove(data_.data(), data_.data() + data_.size() - history_, history_);
    data_.resize(history_);
    return true;
  }

  // Changing the level ends the DEFLATE block under way, which may need room
  // in the output.
  bool setLevel(int level) {
    if (level == level_) return true;
    for (;;) {
      z_.next_in = nullptr;
      z_.avail_in = 0;
      z_.next_out = buffer_.data() + used_;
      z_.avail_out = static_cast<uInt>(buffer_.size() - used_);
      int rc = deflateParams(&z_, level, Z_DEFAULT_STRATEGY);
      used_ = buffer_.size() - z_.avail_out;
      if (rc == Z_OK) break;
      // Z_BUF_ERROR: the block did not fit; anything else cannot happen.
      if (rc != Z_BUF_ERROR) failed_ = true;
      if (!flush()) return false;
    }
    level_ = level;
    return true;
  }

  // Ends zlib's DEFLATE block under way on a byte boundary, all its output
  // given, so that another piece can follow.
  bool syncFlush() {
    while (deflateInto(Z_SYNC_FLUSH), z_.avail_out == 0) {
      if (!flush()) return false;
    }
    return true;
  }

  // Adds bytes to the output, writing it out each time it fills.
  bool put(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      std::size_t piece = std::min(size, buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, data, piece);
      used_ += piece;
      data += piece;
      size -= piece;
      if (used_ == buffer_.size() && !flush()) return false;
    }
    return true;
  }

  int deflateInto(int mode) {
    z_.next_out = buffer_.data() + used_;
    z_.avail_out = static_cast<uInt>(buffer_.size() - used_);
    int rc = deflate(&z_, mode);
    used_ = buffer_.size() - z_.avail_out;
    return rc;
  }

  bool flush() {
    auto began = std::chrono::steady_clock::now();
    if (!timedWrite(out_, buffer_.data(), used_, pace_, lastWrite_)) failed_ = true;
    writeSeconds_ += secondsSince(began);
    used_ = 0;
    return !failed_;
  }

  NativeFile out_;
  std::function<int(const PaceRates&)> chooseLevel_;
  DeflatePace pace_{1};
  double writeSeconds_ = 0;  // spent writing to out, in all
  std::chrono::steady_clock::time_point lastWrite_ = std::chrono::steady_clock::now();
  std::atomic<std::size_t> stateBytes_ = 0;  // the deflate states
  z_stream z_{};
  z_stream probe_{};
  std::unique_ptr<FastDeflater> fast_;  // from the first level 1 block, where the build has one
  std::vector<unsigned char> fastOut_;  // the fast DEFLATE's piece
  int level_ = kLevel;
  std::vector<unsigned char> buffer_;
  std::vector<unsigned char> scratch_;
  std::vector<unsigned char> data_;  // the history, then the block being gathered
  std::size_t history_ = 0;
  std::size_t used_ = 0;
  uLong crc_ = crc32(0, nullptr, 0);
  std::uint64_t length_ = 0;
  bool failed_ = false;
};

// Blocks compressed on worker threads and joined into one DEFLATE stream: each
// block is compressed afresh with the 32 KiB before it as dictionary, so it can
// refer back across the cut as a single stream would, and all but the last end
// with a sync flush, which closes the block on a byte boundary without marking
// the stream's end; a block that is stored ends on one anyway. A writer thread
// puts the blocks out in order and combines their CRCs. The caller fills
// blocks (reading files meanwhile) while earlier ones are compressed and
// written; it waits only when every block is in flight.
class ParallelBlocks : public GzipWriter::Engine {
 public:
  ParallelBlocks(NativeFile out, unsigned workers, const GzipOptions& options)
      : out_(out), chooseLevel_(options.chooseLevel), pace_(workers) {
    const ThreadStarter& start =
        options.startThread ? options.startThread : ThreadStarter(startStdThread);
    // Workers first and the writer last: the writer puts out the gzip header
    // at once, so it starts only once the stream is certain to be this one's.
    for (unsigned i = 0; i < workers; ++i) {
      try {
        workers_.push_back(start([this] { compressLoop(); }));
      } catch (const std::system_error&) {
        break;
      }
    }
    if (workers_.empty()) return;
    blocks_.resize(workers_.size() * kBlocksPerWorker + 2);
    for (std::unique_ptr<Block>& block : blocks_) {
      block = std::make_unique<Block>();
      block->data.reserve(kDictionarySize + kGzipBlockSize);
      free_.push_back(block.get());
    }
    tail_.reserve(kDictionarySize);
    try {
      writer_ = start([this] { writeLoop(); });
    } catch (const std::system_error&) {
      stopThreads();
      workers_.clear();
    }
  }

  ~ParallelBlocks() override { stopThreads(); }

  bool write(const unsigned char* data, std::size_t size) override {
    while (size > 0) {
      if (failed_) return false;
      if (!filling_ && !(filling_ = takeFreeBlock())) return false;
      // A full block is handed over only once more data comes, so that the
      // last block, finished with the stream's end, holds data whenever the
      // stream does.
      std::size_t filled = filling_->data.size() - filling_->dictionarySize;
      if (filled == kGzipBlockSize) {
        submit(false);
        continue;
      }
      std::size_t piece = std::min(size, kGzipBlockSize - filled);
      filling_->data.insert(filling_->data.end(), data, data + piece);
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

  unsigned workers() const override { return static_cast<unsigned>(workers_.size()); }

  std::size_t heldBytes() const override {
    std::size_t bytes = stateBytes_ + tail_.capacity();
    for (const std::unique_ptr<Block>& block : blocks_) {
      bytes += block->data.capacity() + (block->output ? kOutputCapacity : 0);
    }
    return bytes;
  }

 private:
  struct Block {
    std::vector<unsigned char> data;  // the dictionary, then the input
    std::size_t dictionarySize = 0;
    std::unique_ptr<unsigned char[]> output;  // kOutputCapacity bytes, made by a worker
    std::size_t outputSize = 0;
    uLong crc = 0;
    bool last = false;
    bool compressed = false;
  };

  void stopThreads() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    workCv_.notify_all();
    compressedCv_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    if (writer_.joinable()) writer_.join();
  }

  Block* takeFreeBlock() {
    std::unique_lock<std::mutex> lock(mu_);
    freedCv_.wait(lock, [&] { return failed_ || !free_.empty(); });
    if (failed_) return nullptr;
    Block* block = free_.back();
    free_.pop_back();
    block->data.assign(tail_.begin(), tail_.end());
    block->dictionarySize = tail_.size();
    return block;
  }

  void submit(bool last) {
    Block* block = filling_;
    filling_ = nullptr;
    std::size_t keep = std::min(block->data.size(), kDictionarySize);
    tail_.assign(block->data.end() - static_cast<std::ptrdiff_t>(keep), block->data.end());
    block->last = last;
    block->compressed = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      toCompress_.push_back(block);
      inOrder_.push_back(block);
    }
    workCv_.notify_one();
  }

  // Compresses the block with the worker's zlib stream, and at level 1 with
  // its fast DEFLATE, made for the first level 1 block where the build has one.
  void compress(z_stream& z, std::unique_ptr<FastDeflater>& fast, Block& block) {
    auto began = std::chrono::steady_clock::now();
    if (!block.output) {
      block.output = std::make_unique_for_overwrite<unsigned char[]>(kOutputCapacity);
    }
    const unsigned char* input = block.data.data() + block.dictionarySize;
    std::size_t size = block.data.size() - block.dictionarySize;
    block.crc = crc32_z(crc32(0, nullptr, 0), input, size);
    PieceMask mask =
        piecesToDeflate(z, input, size, block.dictionarySize, block.output.get(), kOutputCapacity);
    int level = chooseLevel_ && mask == kAllPieces ? chooseLevel_(pace_.rates()) : kLevel;
    if (level == 1 && !fast) fast = makeFastDeflater(stateBytes_);
    bool done = mask != kAllPieces   ? mask != 0 && compressRuns(z, block, input, size, mask)
                : level == 1 && fast ? deflateFast(*fast, block, input, size)
                                     : level > 0 && deflateWhole(z, block, input, size, level);
    if (!done) block.outputSize = storeInto(block.output.get(), input, size, block.last);
    if (chooseLevel_ && mask == kAllPieces) {
      pace_.compressed(level, size, block.outputSize, secondsSince(began));
    }
  }

  // Deflates the block into its output at level with its dictionary; false
  // when that takes more room than storing it would.
  static bool deflateWhole(z_stream& z, Block& block, const unsigned char* input, std::size_t size,
                           int level) {
    deflateReset(&z);
    deflateParams(&z, level, Z_DEFAULT_STRATEGY);
    if (block.dictionarySize > 0) {
      deflateSetDictionary(&z, block.data.data(), static_cast<uInt>(block.dictionarySize));
    }
    z.next_in = input;
    z.avail_in = static_cast<uInt>(size);
    z.next_out = block.output.get();
    z.avail_out = static_cast<uInt>(kOutputCapacity);
    int rc = deflate(&z, block.last ? Z_FINISH : Z_SYNC_FLUSH);
    bool done = block.last ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0;
    block.outputSize = kOutputCapacity - z.avail_out;
    return done && block.outputSize <= storedSize(size);
  }

  // Deflates the block into its output at level 1 with the fast DEFLATE and
  // its dictionary; false as for deflateWhole.
  static bool deflateFast(FastDeflater& fast, Block& block, const unsigned char* input,
                          std::size_t size) {
    block.outputSize = fast.deflate(input, size, block.dictionarySize, block.last,
                                    block.output.get(), kOutputCapacity);
    return block.outputSize > 0 && block.outputSize <= storedSize(size);
  }

  // Puts the block out run by run: each run of pieces that the mask deflates
  // is deflated on its own (without dictionary: what is worth it there is the
  // bytes' frequencies) and ended with a sync flush, or the stream's end for
  // the last run of the last block; the runs between are stored. False when
  // that takes more room than storing the whole block would.
  static bool compressRuns(z_stream& z, Block& block, const unsigned char* input, std::size_t size,
                           PieceMask mask) {
    unsigned char* out = block.output.get();
    std::size_t have = 0;
    for (std::size_t start = 0; start < size;) {
      int level = pieceLevel(mask, start / kPieceSize, kLevel);
      std::size_t end = start;
      while (end < size && pieceLevel(mask, end / kPieceSize, kLevel) == level) end += kPieceSize;
      end = std::min(end, size);
      bool final = block.last && end == size;
      if (level == 0) {
        if (have + storedSize(end - start) > kOutputCapacity) return false;
        have += storeInto(out + have, input + start, end - start, final);
      } else {
        deflateReset(&z);
        deflateParams(&z, kLevel, Z_DEFAULT_STRATEGY);
        z.next_in = input + start;
        z.avail_in = static_cast<uInt>(end - start);
        z.next_out = out + have;
        z.avail_out = static_cast<uInt>(kOutputCapacity - have);
        int rc = deflate(&z, final ? Z_FINISH : Z_SYNC_FLUSH);
        if (final ? rc != Z_STREAM_END : z.avail_in > 0 || z.avail_out == 0) return false;
        have = kOutputCapacity - z.avail_out;
      }
      start = end;
    }
    block.outputSize = have;
    return have <= storedSize(size);
  }

  void compressLoop() {
    z_stream z{};
    initDeflate(z, kLevel, stateBytes_);
    std::unique_ptr<FastDeflater> fast;
    for (;;) {
      Block* block;
      {
        std::unique_lock<std::mutex> lock(mu_);
        workCv_.wait(lock, [&] { return stop_ || !toCompress_.empty(); });
        if (stop_) break;
        block = toCompress_.front();
        toCompress_.pop_front();
      }
      compress(z, fast, *block);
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
    auto lastWrite = std::chrono::steady_clock::now();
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
      ok = chooseLevel_ ? timedWrite(out_, block->output.get(), block->outputSize, pace_, lastWrite)
                        : writeBytes(out_, block->output.get(), block->outputSize);
      std::size_t size = block->data.size() - block->dictionarySize;
      crc = crc32_combine(crc, block->crc, static_cast<z_off_t>(size));
      length += size;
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
  const std::function<int(const PaceRates&)> chooseLevel_;
  DeflatePace pace_;
  std::vector<std::unique_ptr<Block>> blocks_;
  Block* filling_ = nullptr;         // the caller's only
  std::vector<unsigned char> tail_;  // the caller's only: the end of the last block handed over
  std::atomic<std::size_t> stateBytes_ = 0;  // the workers' deflate states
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
  return usableCpuCount();
}

GzipWriter::GzipWriter(NativeFile out, unsigned workers)
    : GzipWriter(out, GzipOptions{workers, {}, {}}) {}

GzipWriter::GzipWriter(NativeFile out, const GzipOptions& options) {
  if (options.workers > 1) {
    auto parallel =
        std::make_unique<ParallelBlocks>(out, std::min(options.workers, maxWorkers()), options);
    if (parallel->workers() > 0) engine_ = std::move(parallel);
  }
  if (!engine_) engine_ = std::make_unique<SingleStream>(out, options.chooseLevel);
}

GzipWriter::~GzipWriter() = default;

bool GzipWriter::write(const void* data, std::size_t size) {
  return engine_->write(static_cast<const unsigned char*>(data), size);
}

bool GzipWriter::finish() {
  return engine_->finish();
}

unsigned GzipWriter::workers() const {
  return engine_->workers();
}

std::size_t GzipWriter::heldBytes() const {
  return engine_->heldBytes();
}

struct GzipReader::State {
  GzipSource source;
  bool oneMember = false;  // the source holds one member, and what follows it
  z_stream z{};
  bool open = false;      // inside a member
  bool ended = false;     // the source is at its end
  bool finished = false;  // clean end after the last member
  unsigned long members = 0;
  std::string error;
  std::vector<unsigned char> input;  // a native file's buffer

  // Takes the source's next piece when the input is used up; false at the
  // source's end.
  bool fill() {
    if (z.avail_in > 0) return true;
    if (ended) return false;
    Result<std::string_view> got = source();
    if (!got) {
      error = got.error();
      return false;
    }
    if (got->empty()) {
      ended = true;
      return false;
    }
    z.next_in = reinterpret_cast<const Bytef*>(got->data());
    z.avail_in = static_cast<uInt>(got->size());
    return true;
  }
};

GzipReader::GzipReader(NativeFile in) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.input.resize(64 * 1024);
  s.source = [&s, in]() -> Result<std::string_view> {
    std::int64_t got = readSome(in, s.input.data(), s.input.size());
    if (got < 0) return fail("cannot read the compressed data");
    return std::string_view(reinterpret_cast<const char*>(s.input.data()),
                            static_cast<std::size_t>(got));
  };
  // 16 + 15: gzip framing with its header and trailer checked by zlib.
  if (inflateInit2(&s.z, 16 + 15) != Z_OK) s.error = "cannot start the decompressor";
}

GzipReader::GzipReader(GzipSource source) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.source = std::move(source);
  s.oneMember = true;
  if (inflateInit2(&s.z, 16 + 15) != Z_OK) s.error = "cannot start the decompressor";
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
      if ((s.oneMember && s.members > 0) || !s.fill()) {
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

bool GzipReader::ended() const {
  return state_->finished;
}

std::string_view GzipReader::rest() const {
  const State& s = *state_;
  if (!s.finished || s.z.avail_in == 0) return {};
  return std::string_view(reinterpret_cast<const char*>(s.z.next_in), s.z.avail_in);
}

}  // namespace korvane
