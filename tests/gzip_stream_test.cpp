#include "gzip_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "archive_test_support.h"

using namespace archive_test;

namespace {

// Compresses data with the given number of workers, handed over in pieces of
// the given size, and returns the gzip member.
std::string compress(const std::string& data, unsigned workers, std::size_t piece) {
  TempFolder scratch;
  Result<CreatedFile> out = createUniqueFile(scratch.path(), "out-", ".gz");
  if (!out) {
    ADD_FAILURE() << out.error();
    return "";
  }
  {
    GzipWriter gzip(out->file.get(), workers);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      EXPECT_TRUE(gzip.write(data.data() + at, std::min(piece, data.size() - at)));
    }
    EXPECT_TRUE(gzip.finish());
  }
  out->file.reset();
  return readFile(out->path);
}

std::string repeated(const std::string& unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

}  // namespace

// Every way of cutting the data into blocks gives one valid member holding
// exactly the data (and one that gzip accepts, where it is at hand); the parallel stream is no
// larger than the single one beyond the small cost of the block joins, which shows each block sees
// the data before it as its dictionary.
TEST(GzipWriter, ParallelBlocksJoinIntoOneMember) {
  struct Case {
    const char* what;
    std::string data;
    std::size_t piece;
  } cases[] = {
      {"nothing", "", 1},
      {"exactly one block", repeated("block ", kGzipBlockSize), 65536},
      {"one block and one byte", repeated("byte ", kGzipBlockSize + 1), 4096},
      {"incompressible", noiseBytes(5 * kGzipBlockSize / 2), 7919},
      {"repeats 20 KiB across many blocks", repeated(noiseBytes(20 * 1024), 20 * kGzipBlockSize),
       kGzipBlockSize * 3},
      {"many small pieces", repeated("x = 1\ny = 2\n", 3 * kGzipBlockSize + 17), 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string single = compress(c.data, 1, c.piece);
    EXPECT_EQ(gunzipMember(single), c.data);
    if (kPosixArchiveTools) {
      EXPECT_TRUE(gzipAccepts(single));
    }
    for (unsigned workers : {2u, 3u}) {
      std::string parallel = compress(c.data, workers, c.piece);
      EXPECT_EQ(gunzipMember(parallel), c.data) << workers << " workers";
      if (kPosixArchiveTools) {
        EXPECT_TRUE(gzipAccepts(parallel)) << workers << " workers";
      }
      EXPECT_LE(parallel.size(),
                single.size() + single.size() / 100 + 16 * (c.data.size() / kGzipBlockSize + 1))
          << workers << " workers";
    }
  }
}

// Once the reader has gone, writes fail at once instead of blocking or
// ending the program.
TEST(GzipWriter, FailsOnceTheReaderIsGone) {
  ignoreBrokenPipes();
  std::string data = noiseBytes(kGzipBlockSize * 4);
  for (unsigned workers : {1u, 2u}) {
    Result<Pipe> pipe = makePipe();
    ASSERT_TRUE(pipe) << pipe.error();
    pipe->read.reset();
    GzipWriter gzip(pipe->write.get(), workers);
    bool ok = true;
    for (int i = 0; i < 8 && ok; ++i) ok = gzip.write(data.data(), data.size());
    EXPECT_FALSE(ok && gzip.finish()) << workers << " workers";
    EXPECT_FALSE(gzip.write("x", 1)) << workers << " workers";
  }
}
