#include "archive/gzip_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "archive_test_support.h"

namespace korvane {

using namespace archive_test;

namespace {

std::string repeated(const std::string& unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// Source-like text: compressible, though not by repeating itself exactly.
std::string sourceText(std::size_t size, std::uint64_t seed = 7) {
  std::string out;
  std::string noise = noiseBytes(size / 8 + 64, seed);
  for (std::size_t i = 0; out.size() < size; ++i) {
    unsigned value = static_cast<unsigned char>(noise[i % noise.size()]);
    out += "def handler_" + std::to_string(i) + "(value, scale=" + std::to_string(value % 97) +
           "):\n    return value * scale + " + std::to_string(value * 131) + "\n";
  }
  out.resize(size);
  return out;
}

// The gzip member that deflating data at level 6 gives: as one DEFLATE stream
// (blockSize 0), or cut into blocks of blockSize each deflated with the 32 KiB
// before it as dictionary and ended with a sync flush, the last one with the
// stream's end.
std::string referenceMember(const std::string& data, std::size_t blockSize) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
  std::size_t step = blockSize ? blockSize : data.size() + 1;
  std::size_t at = 0;
  do {
    std::size_t size = std::min(step, data.size() - at);
    bool last = at + size == data.size();
    deflateReset(&z);
    std::size_t dictionary = std::min<std::size_t>(at, 32 * 1024);
    if (dictionary > 0) {
      deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(data.data() + at - dictionary),
                           static_cast<uInt>(dictionary));
    }
    std::vector<unsigned char> piece(deflateBound(&z, size) + 16);
    z.next_in = reinterpret_cast<const Bytef*>(data.data() + at);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = piece.data();
    z.avail_out = static_cast<uInt>(piece.size());
    deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size() - z.avail_out);
    at += size;
  } while (at < data.size());
  deflateEnd(&z);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  for (std::uint32_t word :
       {static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(data.size())}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(word >> (8 * i));
  }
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
    std::string single = gzipped(c.data, 1, c.piece);
    EXPECT_EQ(gunzipMember(single), c.data);
    if (kPosixArchiveTools) {
      EXPECT_TRUE(gzipAccepts(single));
    }
    for (unsigned workers : {2u, 3u}) {
      std::string parallel = gzipped(c.data, workers, c.piece);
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

// Data that compresses at all, even only through repeats that reach back
// across a block's start, is deflated at level 6 exactly as a plain compressor
// would: one stream on the calling thread, joined blocks on workers.
TEST(GzipWriter, CompressibleDataIsDeflatedExactlyAsLevelSix) {
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"source text over several blocks", sourceText(3 * kGzipBlockSize + 1000)},
      {"20 KiB of noise repeated", repeated(noiseBytes(20 * 1024), 4 * kGzipBlockSize + 5)},
      {"one short block", sourceText(5000)},
      {"nothing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(gzipped(c.data, 1, 7919), referenceMember(c.data, 0));
    for (unsigned workers : {2u, 3u}) {
      EXPECT_EQ(gzipped(c.data, workers, 65536), referenceMember(c.data, kGzipBlockSize))
          << workers << " workers";
    }
  }
}

// Blocks that do not compress go out stored: the output holds their bytes in
// runs longer than deflating at level 6 ever leaves them (16 KiB at most).
// Around them, compressible blocks still shrink, those right after one
// reaching back into it through their dictionary, and the member stays one
// valid stream whether it ends on a stored block or not.
TEST(GzipWriter, IncompressibleBlocksAreStored) {
  std::string noise = noiseBytes(2 * kGzipBlockSize, 99);
  std::string text = sourceText(kGzipBlockSize);
  // The block after the noise starts by repeating the noise's last 20 KiB.
  std::string echo = noise.substr(noise.size() - 20 * 1024) + sourceText(kGzipBlockSize, 3);
  echo.resize(kGzipBlockSize);
  std::string shortNoise = noise.substr(0, 40 * 1024);
  struct Case {
    const char* what;
    std::string data;
    std::size_t noiseSize;
  } cases[] = {
      {"text, noise, echo", text + noise + echo, noise.size()},
      {"ends on noise", text + noise, noise.size()},
      {"ends on a short piece of noise", text + shortNoise, shortNoise.size()},
      {"noise alone", noise, noise.size()},
  };
  constexpr std::size_t kRun = 20 * 1024;
  auto holdsARun = [&](const std::string& gz, std::size_t noiseSize) {
    for (std::size_t at = 0; at + kRun <= noiseSize; at += 4096) {
      if (gz.find(noise.substr(at, kRun)) != std::string::npos) return true;
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (unsigned workers : {1u, 2u, 3u}) {
      std::string gz = gzipped(c.data, workers, 10000);
      EXPECT_EQ(gunzipMember(gz), c.data) << workers << " workers";
      if (kPosixArchiveTools) {
        EXPECT_TRUE(gzipAccepts(gz)) << workers << " workers";
      }
      EXPECT_TRUE(holdsARun(gz, c.noiseSize)) << workers << " workers";
      // The noise costs its own size and little more; the rest a fraction of it.
      std::size_t rest = c.data.size() - c.noiseSize;
      EXPECT_LT(gz.size(), c.noiseSize + c.noiseSize / 1000 + rest / 4 + 100)
          << workers << " workers";
    }
  }
}

// Levels that change from block to block (6, 1, stored, in turn) still make
// one valid member, which gzip, GNU tar and bsdtar all read whole: each level
// is used, and the stream is smaller than the same data stored throughout and
// larger than it at level 6 throughout. Level 1 blocks (the fast DEFLATE's,
// where the build has one) join zlib's and stored ones and refer back across
// the block before them: 16 KiB of noise repeated throughout shrinks to a
// tenth only if every block starts with the window before it.
TEST(GzipWriter, LevelsMixedBlockByBlockMakeOneValidMember) {
  std::vector<RawMember> members;
  for (int i = 0; i < 6; ++i) {
    members.emplace_back("src/part" + std::to_string(i) + ".py", '0',
                         sourceText(kGzipBlockSize + 3000 * i, i));
    members.emplace_back("data/noise" + std::to_string(i) + ".bin", '0',
                         noiseBytes(kGzipBlockSize / 2 + 777 * i, 10 + i));
  }
  const std::string tar = rawTar(members);
  const std::string level6 = gzipped(tar, 2, 65536);
  const std::string repeats = repeated(noiseBytes(16 * 1024), 12 * kGzipBlockSize + 999);
  struct Case {
    const char* what;
    const std::string& data;
    std::vector<int> levels;  // taken in turn, block by block
    std::size_t members;      // in the tar, when it is one; 0 otherwise
  } cases[] = {
      {"sources and noise at 6, 1 and stored", tar, {6, 1, 0}, members.size()},
      {"repeats across blocks at 1 alone", repeats, {1}, 0},
      {"repeats across blocks at 1 and 6", repeats, {1, 6, 1}, 0},
  };
  for (const Case& c : cases) {
    for (unsigned workers : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(workers) + " workers");
      std::mutex mu;
      std::size_t turn = 0;
      std::map<int, int> used;
      GzipOptions options{workers, {}, [&](const PaceRates& rates) {
                            EXPECT_GE(rates.workers, 1u);
                            std::lock_guard<std::mutex> lock(mu);
                            int level = c.levels[turn++ % c.levels.size()];
                            ++used[level];
                            return level;
                          }};
      std::string gz = gzipped(c.data, options, 10000);
      EXPECT_EQ(gunzipMember(gz), c.data);
      EXPECT_EQ(used.size(), std::set<int>(c.levels.begin(), c.levels.end()).size());
      if (c.members > 0) {
        EXPECT_GT(gz.size(), level6.size());
        EXPECT_LT(gz.size(), c.data.size());
      } else {
        EXPECT_LT(gz.size(), c.data.size() / 10);
      }
      if (!kPosixArchiveTools) continue;
      EXPECT_TRUE(gzipAccepts(gz));
      if (c.members == 0) continue;
      TempFolder scratch;
      writeFile(scratch.file("mixed.tar.gz"), gz);
      for (const char* lister : {"tar", "bsdtar"}) {
        RunResult listed = captureAll({lister, "-tzf", scratch.file("mixed.tar.gz")});
        EXPECT_EQ(listed.status, 0) << lister << ": " << listed.err;
        EXPECT_EQ(splitText(listed.out, '\n').size(), c.members) << lister;
      }
    }
  }
}

// However many workers are asked for, the blocks in flight and the deflate
// states (level 1's fast ones too, where the build has them) stay within the
// limit.
TEST(GzipWriter, MemoryStaysBoundedWithManyWorkers) {
  std::string data = sourceText(12 * kGzipBlockSize) + noiseBytes(12 * kGzipBlockSize);
  for (int level : {6, 1}) {
    SCOPED_TRACE("level " + std::to_string(level));
    GzipOptions options{64, {}, [level](const PaceRates&) { return level; }};
    std::string gz = gzipped(data, options, 100000, [](const GzipWriter& gzip) {
      EXPECT_GE(gzip.workers(), 2u);
      EXPECT_LE(gzip.heldBytes(), kGzipMemoryLimit);
    });
    EXPECT_EQ(gunzipMember(gz), data);
  }
}

// A thread that cannot be started leaves the writer with the workers started
// before it; without any worker, or without the thread that writes, it
// compresses on the calling thread. The stream is the same either way.
TEST(GzipWriter, ThreadsThatCannotStartLeaveFewerWorkers) {
  std::string data = sourceText(2 * kGzipBlockSize) + noiseBytes(2 * kGzipBlockSize);
  struct Case {
    unsigned workers;
    unsigned failingStart;  // 1 for the first thread started
    unsigned expectedWorkers;
  } cases[] = {{2, 1, 0}, {3, 2, 1}, {3, 3, 2}, {2, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, start " + std::to_string(c.failingStart) +
                 " fails");
    unsigned starts = 0;
    GzipOptions options{c.workers,
                        [&](std::function<void()> body) {
                          if (++starts == c.failingStart) {
                            throw std::system_error(
                                std::make_error_code(std::errc::resource_unavailable_try_again));
                          }
                          return std::thread(std::move(body));
                        },
                        {}};
    std::string gz = gzipped(data, options, 30000, [&](const GzipWriter& gzip) {
      EXPECT_EQ(gzip.workers(), c.expectedWorkers);
    });
    EXPECT_EQ(gunzipMember(gz), data);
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

namespace {

// What a GzipReader read from pieces of stream, cut at the given places: the
// data it gave, how it ended, and what the stream held after the member (the
// reader's rest and the pieces it never asked for).
struct ReadFromPieces {
  std::string data;
  std::string error;
  bool ended = false;
  std::string after;
};

ReadFromPieces readPieces(const std::string& stream, std::vector<std::size_t> cuts) {
  cuts.push_back(stream.size());
  std::size_t next = 0, from = 0;
  GzipReader gzip([&]() -> Result<std::string_view> {
    if (next == cuts.size()) return std::string_view();
    std::string_view piece = std::string_view(stream).substr(from, cuts[next] - from);
    from = cuts[next++];
    return piece;
  });
  ReadFromPieces read;
  char buffer[4096];
  for (;;) {
    Result<std::size_t> got = gzip.read(buffer, sizeof buffer);
    if (!got) {
      read.error = got.error();
      break;
    }
    if (*got == 0) break;
    read.data.append(buffer, *got);
  }
  read.ended = gzip.ended();
  read.after = std::string(gzip.rest()) + stream.substr(from);
  return read;
}

}  // namespace

// From pieces, the reader takes one member and stops at its end, however the
// pieces are cut (in the header, the DEFLATE data, the trailer or right after
// it): the bytes that follow are handed back untouched. A stream that ends
// inside the member, or holds something else, is an error.
TEST(GzipReader, AMemberFromPiecesEndsWhereItDoesAndTheBytesAfterItAreHandedBack) {
  const std::string data = sourceText(300'000) + noiseBytes(200'000);
  const std::string member = gzipped(data, 2, 50'000);
  const std::string after = "f0\n" + gzipped("a second member is not read");
  const std::string stream = member + after;
  std::vector<std::vector<std::size_t>> cutsList = {{}, {1}, {10}, {member.size()}};
  for (std::size_t back = 1; back <= 12; ++back) cutsList.push_back({member.size() - back});
  for (std::size_t ahead = 1; ahead <= 4; ++ahead) cutsList.push_back({member.size() + ahead});
  std::vector<std::size_t> small;
  for (std::size_t at = 1000; at < stream.size(); at += 1000) small.push_back(at);
  cutsList.push_back(small);
  for (const auto& cuts : cutsList) {
    SCOPED_TRACE(cuts.empty() ? 0 : cuts[0]);
    ReadFromPieces read = readPieces(stream, cuts);
    EXPECT_EQ(read.error, "");
    EXPECT_TRUE(read.ended);
    EXPECT_TRUE(read.data == data);
    EXPECT_EQ(read.after, after);
  }
  const struct {
    std::string stream;
    std::string error;
  } broken[] = {
      {member.substr(0, member.size() / 2), "the compressed data is cut short"},
      {member.substr(0, member.size() - 1), "the compressed data is cut short"},
      {"f0\n" + member, "not gzip data"},
  };
  for (const auto& b : broken) {
    ReadFromPieces read = readPieces(b.stream, {7});
    EXPECT_TRUE(contains(read.error, b.error)) << read.error;
    EXPECT_FALSE(read.ended);
  }
  // No member at all: nothing to give, and no error of the reader's own.
  ReadFromPieces none = readPieces("", {});
  EXPECT_EQ(none.error, "");
  EXPECT_EQ(none.data, "");
}

}  // namespace korvane
