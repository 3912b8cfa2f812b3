// A DEFLATE faster than zlib's level 1, for the blocks that the pace sends at
// level 1, where the build has one (ISA-L's igzip on Linux); zlib's level 1
// serves where it has none.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace korvane {

// One thread's state for deflating blocks quickly, one block at a time.
class FastDeflater {
 public:
  virtual ~FastDeflater() = default;

  // Deflates the size bytes at input as a piece of a longer DEFLATE stream:
  // the dictionarySize bytes before input in memory (at most 32 KiB) are the
  // stream's data before it, which the piece may refer back to; the piece ends
  // on a byte boundary without marking the stream's end (a sync flush), or
  // with the stream's final block when last. Writes at most capacity bytes at
  // out and returns how many it wrote; 0 when the piece did not fit.
  virtual std::size_t deflate(const unsigned char* input, std::size_t size,
                              std::size_t dictionarySize, bool last, unsigned char* out,
                              std::size_t capacity) = 0;
};

// A state whose memory is counted in held for as long as it lives; null where
// the build has no faster DEFLATE (blocks at level 1 then go through zlib).
std::unique_ptr<FastDeflater> makeFastDeflater(std::atomic<std::size_t>& held);

// The bytes that one state holds: 0 where the build has none.
std::size_t fastDeflaterBytes();

}  // namespace korvane
