// Helpers shared by the archive tests: scratch folders, files made with a
// mode, children whose output is captured, and a strict reader of one gzip
// member.
#pragma once

#define ZLIB_CONST
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "files.h"

namespace archive_test {

// The tools that the archive tests hold this program's output against (GNU
// tar, bsdtar, gzip): every POSIX test machine has them, so there a missing
// one fails the test; Windows test machines have none.
#ifdef _WIN32
inline constexpr bool kPosixArchiveTools = false;
#else
inline constexpr bool kPosixArchiveTools = true;
#endif

// The standard library's name for a path in the program's UTF-8 text.
inline std::filesystem::path fsPath(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// A fresh folder under the temporary folder, for its owner alone, removed
// with its contents.
struct ScratchFolder {
  std::string path;
  ScratchFolder() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      path = joinPath(tempFolder(), "korvane-archive-" + std::to_string(random()));
      if (std::filesystem::create_directory(fsPath(path))) {
        std::filesystem::permissions(fsPath(path), std::filesystem::perms::owner_all);
        return;
      }
    }
    ADD_FAILURE() << "no free scratch folder name under " << tempFolder();
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(fsPath(path), ignored);
  }
};

// Creates the file (and its parent folders) with the content and mode; on
// Windows the mode decides only whether the file is read-only.
inline void makeFile(const std::string& path, const std::string& content,
                     std::uint32_t mode = 0644) {
  std::filesystem::path file = fsPath(path);
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.flush()) << path;
  }
  std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode));
}

inline std::string readFile(const std::string& path) {
  return readWholeFile(path, std::size_t{1} << 30).value_or("<unreadable>");
}

// Deterministic bytes that no compressor can shrink.
inline std::string noiseBytes(std::size_t size, std::uint64_t seed = 88172645463325252ull) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

struct Captured {
  int code = -1;
  std::string out;
};

// Runs a child with its standard output captured; its errors go to ours.
inline Captured capture(const std::vector<std::string>& argv) {
  Result<CreatedFile> file = createUniqueFile(tempFolder(), "korvane-capture-", "");
  Captured result;
  if (!file) {
    ADD_FAILURE() << "cannot capture: " << file.error();
    return result;
  }
  Wiring wiring;
  wiring.out = Wire::File;
  wiring.outFile = file->file.get();
  result.code = runProcess(argv, wiring).code;
  result.out = readFile(file->path);
  static_cast<void>(removeFile(file->path));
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
  ScratchFolder scratch;
  std::string path = joinPath(scratch.path, "stream.gz");
  makeFile(path, gz);
  return runProcess({"gzip", "-t", path}, Wiring{}).ok();
}

}  // namespace archive_test
