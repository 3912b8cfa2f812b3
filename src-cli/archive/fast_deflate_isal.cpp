#include "archive/fast_deflate.h"

#include <isa-l/igzip_lib.h>

#include <cstdint>

namespace korvane {

namespace {

// igzip's level 1 keeps its match tokens in a buffer of the caller's: this
// size holds 32 Ki tokens, which leaves room in the compressor's memory limit
// for three workers and costs little against larger ones on 128 KiB blocks.
constexpr std::size_t kLevelBufferSize = ISAL_DEF_LVL1_MEDIUM;

class IgzipDeflater : public FastDeflater {
 public:
  explicit IgzipDeflater(std::atomic<std::size_t>& held)
      : held_(held),
        stream_(std::make_unique<isal_zstream>()),
        levelBuffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kLevelBufferSize)) {
    held_.fetch_add(fastDeflaterBytes());
  }
  ~IgzipDeflater() override { held_.fetch_sub(fastDeflaterBytes()); }
  IgzipDeflater(const IgzipDeflater&) = delete;
  IgzipDeflater& operator=(const IgzipDeflater&) = delete;

  std::size_t deflate(const unsigned char* input, std::size_t size, std::size_t dictionarySize,
                      bool last, unsigned char* out, std::size_t capacity) override {
    isal_zstream& s = *stream_;
    isal_deflate_init(&s);
    s.level = 1;
    s.level_buf = levelBuffer_.get();
    s.level_buf_size = static_cast<std::uint32_t>(kLevelBufferSize);
    s.gzip_flag = IGZIP_DEFLATE;
    s.flush = SYNC_FLUSH;
    s.end_of_stream = last ? 1 : 0;
    // igzip reads the dictionary and the input without changing them.
    auto* in = const_cast<std::uint8_t*>(input);
    if (dictionarySize > 0 &&
        isal_deflate_set_dict(&s, in - dictionarySize,
                              static_cast<std::uint32_t>(dictionarySize)) != COMP_OK) {
      return 0;
    }
    s.next_in = in;
    s.avail_in = static_cast<std::uint32_t>(size);
    s.next_out = out;
    s.avail_out = static_cast<std::uint32_t>(capacity);
    if (isal_deflate(&s) != COMP_OK || s.avail_in > 0) return 0;
    // All input taken and the flush (or the final block) written out whole.
    isal_zstate_state done = last ? ZSTATE_END : ZSTATE_NEW_HDR;
    if (s.internal_state.state != done) return 0;
    return capacity - s.avail_out;
  }

 private:
  std::atomic<std::size_t>& held_;
  std::unique_ptr<isal_zstream> stream_;
  std::unique_ptr<std::uint8_t[]> levelBuffer_;
};

}  // namespace

std::unique_ptr<FastDeflater> makeFastDeflater(std::atomic<std::size_t>& held) {
  return std::make_unique<IgzipDeflater>(held);
}

std::size_t fastDeflaterBytes() {
  return sizeof(isal_zstream) + kLevelBufferSize;
}

}  // namespace korvane
