// Feeds arbitrary bytes to the result archive reader. The first byte chooses
// the layer: even, the rest is a tar stream that is gzip-compressed here, so
// that the tar headers are what varies; odd, the rest goes in as it is, gzip
// framing and all. Whatever the bytes, the reader ends in an entry list or an
// error, each entry gives exactly its announced size or an error, no read
// gives more than asked, and an error stays.
#define ZLIB_CONST
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "archive/tar_reader.h"
#include "fuzz_support.h"

namespace korvane {

namespace {

std::string gzipOf(const std::uint8_t* data, std::size_t size) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, size) + 32, '\0');
  z.next_in = data;
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string bytes = data[0] % 2 == 0
                          ? gzipOf(data + 1, size - 1)
                          : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  int fd = ::memfd_create("archive", MFD_CLOEXEC);
  check(fd >= 0, "memfd_create failed");
  check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
        "write failed");
  ::lseek(fd, 0, SEEK_SET);
  {
    TarReader reader(fd);
    for (int entries = 0; entries < 100000; ++entries) {
      Result<std::optional<TarEntry>> next = reader.next();
      if (!next) {
        check(!reader.next().ok(), "an error did not stay");
        break;
      }
      if (!*next) {
        check(reader.next().ok() && !reader.next()->has_value(), "the end did not stay");
        break;
      }
      std::uint64_t got = 0;
      char buffer[1000];
      bool failed = false;
      for (;;) {
        Result<std::size_t> n = reader.read(buffer, sizeof buffer);
        if (!n) {
          failed = true;
          break;
        }
        check(*n <= sizeof buffer, "read more than asked");
        if (*n == 0) break;
        got += *n;
      }
      if (failed) break;
      check(got == (*next)->size, "the data is not the announced size");
    }
  }
  ::close(fd);
  return 0;
}

}  // namespace korvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return korvane::fuzzOne(data, size);
}
