// Helpers shared by the archive tests: a strict reader of one gzip member,
// and gzip's own verdict.
#pragma once

#define ZLIB_CONST
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "files.h"
#include "test_support.h"

namespace archive_test {

// The tools that the archive tests hold this program's output against (GNU
// tar, bsdtar, gzip): every POSIX test machine has them, so there a missing
// one fails the test; Windows test machines have none.
#ifdef _WIN32
inline constexpr bool kPosixArchiveTools = false;
#else
inline constexpr bool kPosixArchiveTools = true;
#endif

// Unpacks one gzip member as this program writes it: the exact ten header
// bytes, one raw DEFLATE stream, then a trailer whose CRC-32 and length match
// and nothing after it. Every deviation is a test failure.
inline std::string gunzipMember(const std::string& gz) {
  static const std::string kHeader("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
  if (gz.compare(0, kHeader.size(), kHeader) != 0) {
    ADD_FAILURE() << "gzip header differs";
    return {};
  }
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<const Bytef*>(gz.data()) + kHeader.size();
  z.avail_in = static_cast<uInt>(gz.size() - kHeader.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buffer[65536];
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  std::size_t rest = z.avail_in;
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END) << "deflate stream broken";
  EXPECT_EQ(rest, 8u) << "expected exactly the 8-byte trailer after the deflate stream";
  if (rc != Z_STREAM_END || rest != 8) return out;
  const unsigned char* trailer = reinterpret_cast<const unsigned char*>(gz.data()) + gz.size() - 8;
  auto word = [&](int at) {
    return std::uint32_t{trailer[at]} | std::uint32_t{trailer[at + 1]} << 8 |
           std::uint32_t{trailer[at + 2]} << 16 | std::uint32_t{trailer[at + 3]} << 24;
  };
  EXPECT_EQ(word(0),
            crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())));
  EXPECT_EQ(word(4), static_cast<std::uint32_t>(out.size()));
  return out;
}

// True when `gzip -t` accepts the bytes (where gzip is at hand: kPosixArchiveTools).
inline bool gzipAccepts(const std::string& gz) {
  TempFolder scratch;
  std::string path = joinPath(scratch.path(), "stream.gz");
  writeFile(path, gz);
  return runProcess({"gzip", "-t", path}, Wiring{}).ok();
}

}  // namespace archive_test
