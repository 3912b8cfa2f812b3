// A fast 64-bit hash of a file's content, computed as the bytes go by: the
// upload hashes each file it reads, the results merge each file it receives,
// and two equal values say the content is the same. Not for adversaries: it
// tells a run's rewrite from the copy that was sent, nothing more.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane {

// The hash of everything added so far, the same however the bytes are split
// between calls.
class ContentHash {
 public:
  void add(const void* data, std::size_t size);
  std::uint64_t value() const;

 private:
  void stripe(const unsigned char* bytes);

  std::uint64_t lanes_[4] = {0x9e3779b185ebca87ULL + 0xc2b2ae3d27d4eb4fULL, 0xc2b2ae3d27d4eb4fULL,
                             0, 0ULL - 0x9e3779b185ebca87ULL};
  unsigned char pending_[32] = {};
  std::size_t pendingSize_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace korvane
