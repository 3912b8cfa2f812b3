#include "base/content_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace korvane {

namespace {

std::uint64_t hashed(const std::string& data, std::size_t piece) {
  ContentHash hash;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    hash.add(data.data() + at, std::min(piece, data.size() - at));
  }
  return hash.value();
}

}  // namespace

// The value depends on the bytes alone, not on how they arrive; a change of
// one byte, of the length, or of zeros for content gives another.
TEST(ContentHash, TheBytesAloneDecide) {
  const std::string data = noiseBytes(100'003);
  const std::uint64_t whole = hashed(data, data.size());
  for (std::size_t piece : {1, 7, 31, 32, 33, 4096, 65536}) {
    EXPECT_EQ(hashed(data, piece), whole) << piece;
  }
  std::string flipped = data;
  flipped[50'000] ^= 1;
  EXPECT_NE(hashed(flipped, 4096), whole);
  EXPECT_NE(hashed(data.substr(0, data.size() - 1), 4096), whole);
  EXPECT_NE(hashed(std::string(64, '\0'), 64), hashed(std::string(65, '\0'), 65));
  EXPECT_NE(hashed("", 1), hashed(std::string(1, '\0'), 1));
}

}  // namespace korvane
