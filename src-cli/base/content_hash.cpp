/*
 * Hashes bytes in 32-byte stripes over four 64-bit lanes, each lane mixing in one little-endian
 * 8-byte word per stripe. Bytes short of a full stripe wait in pending_ until later calls complete
 * it, which is why the result does not depend on how the input is split between add calls. value()
 * folds the lanes, the total length and the leftover pending bytes into one number without
 * changing the state, so it can be read at any point and adding can go on afterwards.
 */
#include "base/content_hash.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvane {

namespace {

constexpr std::uint64_t kPrime1 = 0x9e3779b185ebca87ULL;
constexpr std::uint64_t kPrime2 = 0xc2b2ae3d27d4eb4fULL;
constexpr std::uint64_t kPrime3 = 0x165667b19e3779f9ULL;

// bits must lie between 1 and 63, since 0 would shift by 64; every call here passes 1, 7, 11, 12,
// 18, 27 or 31.
std::uint64_t rotateLeft(std::uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

// Eight bytes as a little-endian number, whatever the machine's order.
std::uint64_t word(const unsigned char* bytes) {
  std::uint64_t out;
  std::memcpy(&out, bytes, sizeof out);
  // Reverses the bytes on big-endian machines so the hash is equal across machines: bytes 01 02 03
  // 04 05 06 07 08 always read as 0x0807060504030201.
  if constexpr (std::endian::native == std::endian::big) {
    std::uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i) swapped = (swapped << 8) | ((out >> (8 * i)) & 0xff);
    out = swapped;
  }
  return out;
}

std::uint64_t round(std::uint64_t lane, std::uint64_t input) {
  return rotateLeft(lane + input * kPrime2, 31) * kPrime1;
}

}  // namespace

void ContentHash::stripe(const unsigned char* bytes) {
  for (int i = 0; i < 4; ++i) lanes_[i] = round(lanes_[i], word(bytes + 8 * i));
}

void ContentHash::add(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  total_ += size;
  // Tops up a partly filled stripe first; when it is still short it returns with the bytes kept.
  // With 30 pending and 5 added, 2 complete the stripe and 3 stay pending.
  if (pendingSize_ > 0) {
    std::size_t take = std::min(size, sizeof pending_ - pendingSize_);
    std::memcpy(pending_ + pendingSize_, bytes, take);
    pendingSize_ += take;
    bytes += take;
    size -= take;
    if (pendingSize_ < sizeof pending_) return;
    stripe(pending_);
    pendingSize_ = 0;
  }
  // Whole stripes are hashed straight from the caller's buffer, without copying.
  for (; size >= sizeof pending_; bytes += sizeof pending_, size -= sizeof pending_) stripe(bytes);
  // The rest is under 32 bytes, so pendingSize_ is always below 32 between calls.
  std::memcpy(pending_, bytes, size);
  pendingSize_ = size;
}

std::uint64_t ContentHash::value() const {
  std::uint64_t h = rotateLeft(lanes_[0], 1) + rotateLeft(lanes_[1], 7) +
                    rotateLeft(lanes_[2], 12) + rotateLeft(lanes_[3], 18);
  for (std::uint64_t lane : lanes_) h = (h ^ round(0, lane)) * kPrime1 + kPrime3;
  h += total_;
  std::size_t i = 0;
  // Leftover pending bytes are mixed as whole 8-byte words first, then one byte at a time; 13
  // pending bytes give one word and five single bytes.
  for (; i + 8 <= pendingSize_; i += 8) {
    h = rotateLeft(h ^ round(0, word(pending_ + i)), 27) * kPrime1 + kPrime3;
  }
  for (; i < pendingSize_; ++i) h = rotateLeft(h ^ (pending_[i] * kPrime1), 11) * kPrime2;
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  return h ^ (h >> 32);
}

}  // namespace korvane
