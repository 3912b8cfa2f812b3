// Helpers shared by the archive tests: a strict reader of one gzip member,
// gzip's own verdict, and archives written member by member, hostile ones
// included.
#pragma once

#define ZLIB_CONST
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive/gzip_stream.h"
#include "archive/tar_writer.h"
#include "os/child.h"
#include "os/files.h"
#include "test_support.h"

namespace korvane {

namespace archive_test {

// The tools that the archive tests hold this program's output against (GNU
// tar, bsdtar, gzip): every POSIX test machine has them, so there a missing
// one fails the test; Windows test machines have none.
#ifdef _WIN32
inline constexpr bool kPosixArchiveTools = false;
#else
inline constexpr bool kPosixArchiveTools = true;
#endif

// What a child with the text as its standard input wrote on each output.
inline RunResult captureAll(const std::vector<std::string>& argv, const std::string& input = "") {
  TempFolder scratch;
  RunResult result;
  writeFile(scratch.file("in"), input);
  Result<UniqueFile> in = openForReading(scratch.file("in"));
  Result<CreatedFile> out = createUniqueFile(scratch.path(), "out-", "");
  Result<CreatedFile> err = createUniqueFile(scratch.path(), "err-", "");
  if (!in || !out || !err) {
    ADD_FAILURE() << "cannot capture " << argv[0];
    return result;
  }
  Wiring wiring{Wire::File, Wire::File, Wire::File, in->get(), out->file.get(), err->file.get()};
  result.status = runProcess(argv, wiring).code;
  result.out = readFile(out->path);
  result.err = readFile(err->path);
  return result;
}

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

// The data compressed by this program's gzip writer with the given options,
// handed over in pieces of the given size; check, when given, looks at the
// writer once it has finished.
inline std::string gzipped(const std::string& data, const GzipOptions& options, std::size_t piece,
                           const std::function<void(const GzipWriter&)>& check = {}) {
  TempFolder scratch;
  Result<CreatedFile> out = createUniqueFile(scratch.path(), "out-", ".gz");
  if (!out) {
    ADD_FAILURE() << out.error();
    return "";
  }
  {
    GzipWriter gzip(out->file.get(), options);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      EXPECT_TRUE(gzip.write(data.data() + at, std::min(piece, data.size() - at)));
    }
    EXPECT_TRUE(gzip.finish());
    if (check) check(gzip);
  }
  out->file.reset();
  return readFile(out->path);
}

inline std::string gzipped(const std::string& data, unsigned workers = 1,
                           std::size_t piece = std::size_t{1} << 20) {
  return gzipped(data, GzipOptions{workers, {}, {}}, piece);
}

// One tar member with any type byte and any name, as a hostile writer might
// make it: the header is tarHeader's (PAX path for a long or non-ASCII name)
// with the type byte set and the checksum made again, then the content padded
// to its block.
struct RawMember {
  RawMember(std::string name, char type = '0', std::string content = "",
            std::string linkTarget = "", std::uint32_t mode = 0644,
            std::int64_t mtime = 1'600'000'000)
      : name(std::move(name)),
        type(type),
        content(std::move(content)),
        linkTarget(std::move(linkTarget)),
        mode(mode),
        mtime(mtime) {}
  std::string name;
  char type;
  std::string content;
  std::string linkTarget;
  std::uint32_t mode;
  std::int64_t mtime;
};

inline std::string rawMember(const RawMember& m) {
  TarMember member{m.name, TarType::Regular, m.mode, m.content.size(), m.mtime, m.linkTarget};
  std::string header = tarHeader(member);
  char* block = header.data() + header.size() - kTarBlockSize;
  block[156] = m.type;
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < kTarBlockSize; ++i) sum += static_cast<unsigned char>(block[i]);
  std::snprintf(block + 148, 8, "%06o", sum);
  std::string padding((kTarBlockSize - m.content.size() % kTarBlockSize) % kTarBlockSize, '\0');
  return header + m.content + padding;
}

// A whole archive of the members, with its two end blocks.
inline std::string rawTar(const std::vector<RawMember>& members) {
  std::string out;
  for (const RawMember& m : members) out += rawMember(m);
  return out + std::string(2 * kTarBlockSize, '\0');
}

// The bytes in a fresh file under scratch, opened for reading.
inline UniqueFile openBytes(const TempFolder& scratch, const std::string& bytes) {
  std::string path = joinPath(scratch.path(), "bytes-" + std::to_string(std::random_device()()));
  writeFile(path, bytes);
  Result<UniqueFile> file = openForReading(path);
  EXPECT_TRUE(file) << path;
  return file ? std::move(*file) : UniqueFile();
}

}  // namespace archive_test

}  // namespace korvane
