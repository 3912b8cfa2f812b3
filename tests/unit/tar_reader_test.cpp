#include "archive/tar_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_test_support.h"
#include "upload/workspace_archive.h"

namespace korvane {

using namespace archive_test;

namespace {

struct ReadEntry {
  TarEntry entry;
  std::string data;
};

// Every entry with its data, read in small chunks; error holds the reader's
// error when it met one (the entries before it are kept).
struct Listing {
  std::vector<ReadEntry> entries;
  std::string error;
};

Listing readArchive(const std::string& gz) {
  TempFolder scratch;
  UniqueFile source = openBytes(scratch, gz);
  TarReader reader(source.get());
  Listing listing;
  for (;;) {
    Result<std::optional<TarEntry>> next = reader.next();
    if (!next) {
      listing.error = next.error();
      return listing;
    }
    if (!*next) return listing;
    ReadEntry read{**next, ""};
    char buffer[777];
    for (;;) {
      Result<std::size_t> got = reader.read(buffer, sizeof buffer);
      if (!got) {
        listing.error = got.error();
        listing.entries.push_back(read);
        return listing;
      }
      if (*got == 0) break;
      read.data.append(buffer, *got);
    }
    listing.entries.push_back(read);
  }
}

// Entries by name, "./" and a trailing "/" taken off.
std::map<std::string, ReadEntry> byName(const Listing& listing) {
  std::map<std::string, ReadEntry> out;
  for (const ReadEntry& e : listing.entries) {
    std::string name = e.entry.name;
    if (name.starts_with("./")) name.erase(0, 2);
    if (name.ends_with("/")) name.pop_back();
    if (!name.empty() && name != ".") out[name] = e;
  }
  return out;
}

const std::string kLongPath =
    "deep/" + std::string(90, 'd') + "/" + std::string(80, 'e') + "/f.bin";

constexpr std::int64_t kOldTime = -441849600;

// A folder holding what the archivers must carry: a long name (over 100
// bytes, under the 255 that ustar's prefix allows), a name that is not ASCII,
// a link, a hard link, an empty folder, an executable, and a time before 1970.
void makeFixture(const std::string& root) {
  writeFile(joinPath(root, "a.txt"), "hello\n");
  writeFile(joinPath(root, kLongPath), noiseBytes(70000));
  writeFile(joinPath(root, "\xc3\xbcn\xc3\xaf.txt"), "unicode\n");
  writeFile(joinPath(root, "run.sh"), "#!/bin/sh\n", 0755);
  writeFile(joinPath(root, "old.txt"), "old\n");
  // 1956: whole seconds, which every writer puts the same way (they differ on
  // the sign of a fraction).
  std::filesystem::last_write_time(
      fsPath(joinPath(root, "old.txt")),
      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(kOldTime))));
  std::filesystem::create_symlink("a.txt", fsPath(joinPath(root, "link")));
  std::filesystem::create_hard_link(fsPath(joinPath(root, "a.txt")),
                                    fsPath(joinPath(root, "hard")));
  std::filesystem::create_directory(fsPath(joinPath(root, "empty")));
}

}  // namespace

// GNU tar and bsdtar in each of their formats: every entry comes back with its
// type, name, content, link target and mode, whatever headers carry them
// (ustar prefix, GNU long names and base-256 times, PAX records).
TEST(TarReader, ReadsWhatGnuTarAndBsdtarWrite) {
  if (!kPosixArchiveTools) return;
  TempFolder scratch;
  const std::string root = joinPath(scratch.path(), "root");
  makeFixture(root);
  const std::string archive = joinPath(scratch.path(), "out.tgz");
  const std::vector<std::vector<std::string>> writers = {
      {"tar", "--format=gnu"},    {"tar", "--format=posix"},    {"tar", "--format=ustar"},
      {"bsdtar", "--format=pax"}, {"bsdtar", "--format=ustar"}, {"bsdtar", "--format=gnutar"},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer[0] + " " + writer[1]);
    std::vector<std::string> argv = writer;
    argv.insert(argv.end(), {"-czf", archive, "-C", root, "."});
    // ustar cannot hold a time before 1970: GNU tar says so and goes on.
    int code = capture(argv).status;
    if (writer[1] != "--format=ustar") {
      ASSERT_EQ(code, 0);
    }
    Listing listing = readArchive(readFile(archive));
    ASSERT_EQ(listing.error, "");
    std::map<std::string, ReadEntry> got = byName(listing);
    // Which of the two names is the hard link depends on the walk's order.
    const bool hardIsLink = got["hard"].entry.type == TarEntryType::HardLink;
    const ReadEntry& file = hardIsLink ? got["a.txt"] : got["hard"];
    const ReadEntry& hard = hardIsLink ? got["hard"] : got["a.txt"];
    EXPECT_EQ(file.entry.type, TarEntryType::Regular);
    EXPECT_EQ(file.data, "hello\n");
    EXPECT_EQ(file.entry.mode, 0644u);
    EXPECT_EQ(hard.entry.type, TarEntryType::HardLink);
    EXPECT_TRUE(hard.entry.linkTarget.ends_with(hardIsLink ? "a.txt" : "hard"));
    EXPECT_EQ(got[kLongPath].data, noiseBytes(70000));
    EXPECT_EQ(got[kLongPath].entry.size, 70000u);
    EXPECT_EQ(got["\xc3\xbcn\xc3\xaf.txt"].data, "unicode\n");
    EXPECT_EQ(got["run.sh"].entry.mode, 0755u);
    EXPECT_EQ(got["link"].entry.type, TarEntryType::Symlink);
    EXPECT_EQ(got["link"].entry.linkTarget, "a.txt");
    EXPECT_EQ(got["link"].data, "");
    EXPECT_EQ(got["empty"].entry.type, TarEntryType::Folder);
    EXPECT_EQ(got["deep"].entry.type, TarEntryType::Folder);
    // Times before 1970: GNU tar's base-256 field and PAX records hold them;
    // ustar and bsdtar's GNU format cannot.
    if (writer[1] == "--format=gnu" || writer[1] == "--format=posix" ||
        writer[1] == "--format=pax") {
      EXPECT_EQ(got["old.txt"].entry.mtime, kOldTime);
    }
  }
}

// The program's own producer, compressed on several workers: names that need
// a PAX path, links, and every byte of content.
TEST(TarReader, ReadsTheUploadArchive) {
  TempFolder scratch;
  const std::string root = joinPath(scratch.path(), "root");
  writeFile(joinPath(root, "a.txt"), "hello\n");
  writeFile(joinPath(root, kLongPath), noiseBytes(300000));
  writeFile(joinPath(root, std::string(120, 'n')), "one long name\n");
  writeFile(joinPath(root, "\xc3\xbcn\xc3\xaf.txt"), "unicode\n");
  Result<CreatedFile> out = createUniqueFile(scratch.path(), "up-", ".tgz");
  ASSERT_TRUE(out) << out.error();
  const std::string path = out->path;
  { produceArchive(std::move(out->file), *fileStatus(root, true), root, 3); }
  Listing listing = readArchive(readFile(path));
  ASSERT_EQ(listing.error, "");
  std::map<std::string, ReadEntry> got = byName(listing);
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(got["a.txt"].data, "hello\n");
  EXPECT_EQ(got[kLongPath].data, noiseBytes(300000));
  EXPECT_EQ(got[std::string(120, 'n')].data, "one long name\n");
  EXPECT_EQ(got["\xc3\xbcn\xc3\xaf.txt"].data, "unicode\n");
}

// Headers no archiver here writes: GNU base-256 sizes, old headers without
// magic, PAX times with fractions and negative ones, global headers, and
// entry kinds that the merge has to refuse.
TEST(TarReader, HandMadeHeaders) {
  std::string base256 = rawMember({"big.bin", '0', "12345"});
  // The size field as base-256: 0x80, then the value big-endian.
  std::memset(base256.data() + 124, 0, 12);
  base256[124] = static_cast<char>(0x80);
  base256[135] = 5;
  std::memset(base256.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < kTarBlockSize; ++i) sum += static_cast<unsigned char>(base256[i]);
  std::snprintf(base256.data() + 148, 8, "%06o", sum);

  std::string old = rawMember({"oldstyle/", '\0'});
  std::memset(old.data() + 257, 0, 8);  // no magic: prefix field not used
  std::memset(old.data() + 148, ' ', 8);
  sum = 0;
  for (std::size_t i = 0; i < kTarBlockSize; ++i) sum += static_cast<unsigned char>(old[i]);
  std::snprintf(old.data() + 148, 8, "%06o", sum);

  auto pax = [](char type, const std::string& key, const std::string& value) {
    // The length counts the whole record, its own two digits included.
    std::string body = " " + key + "=" + value + "\n";
    return rawMember({"PaxHeaders/x", type, std::to_string(body.size() + 2) + body});
  };
  std::string tar = base256 + old + pax('g', "comment", "ignored") +
                    pax('x', "mtime", "-1700000000.25") + pax('x', "path", "renamed") +
                    rawMember({"short", '0', "data"}) + rawMember({"fifo", '6'}) +
                    rawMember({"dev", '3'}) + pax('x', "GNU.sparse.major", "1") +
                    rawMember({"sparse", '0', "map"}) + rawMember({"after", '0', "last"}) +
                    std::string(1024, '\0');
  Listing listing = readArchive(gzipped(tar));
  ASSERT_EQ(listing.error, "");
  ASSERT_EQ(listing.entries.size(), 7u);
  EXPECT_EQ(listing.entries[0].entry.size, 5u);
  EXPECT_EQ(listing.entries[0].data, "12345");
  EXPECT_EQ(listing.entries[1].entry.type, TarEntryType::Folder);
  EXPECT_EQ(listing.entries[2].entry.name, "renamed");
  EXPECT_EQ(listing.entries[2].entry.mtime, -1700000001);
  EXPECT_EQ(listing.entries[2].entry.mtimeNsec, 750000000u);
  EXPECT_EQ(listing.entries[2].data, "data");
  EXPECT_EQ(listing.entries[3].entry.type, TarEntryType::Other);
  EXPECT_EQ(listing.entries[3].entry.typeFlag, '6');
  EXPECT_EQ(listing.entries[4].entry.typeFlag, '3');
  EXPECT_EQ(listing.entries[5].entry.type, TarEntryType::Other);
  EXPECT_EQ(listing.entries[6].data, "last");
}

// Gzip members in a row make one stream, wherever the cut falls, even inside
// a header; the project's multi-worker stream reads the same.
TEST(TarReader, SeveralGzipMembersInARow) {
  std::string tar = rawTar({{"one", '0', noiseBytes(3000)}, {"two", '0', "second"}});
  for (std::size_t cut : {std::size_t{0}, std::size_t{100}, std::size_t{512}, tar.size() - 1}) {
    SCOPED_TRACE(cut);
    Listing listing = readArchive(gzipped(tar.substr(0, cut)) + gzipped(tar.substr(cut)));
    ASSERT_EQ(listing.error, "");
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[0].data, noiseBytes(3000));
    EXPECT_EQ(listing.entries[1].data, "second");
  }
}

// Every broken archive is an error that says what is wrong, never a quiet
// end: cut anywhere, a wrong checksum, garbage after the gzip data, no gzip at
// all, a zero block in the middle, an extended header too large to hold, a
// size no count can hold.
TEST(TarReader, BrokenArchivesAreErrors) {
  const std::string tar = rawTar({{"a.txt", '0', noiseBytes(5000)}, {"b.txt", '0', "bee"}});
  const std::string gz = gzipped(tar);
  std::string badSum = tar;
  badSum[10] ^= 1;
  std::string loneZero = std::string(512, '\0') + tar;
  const struct {
    std::string name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"cut inside a header", gzipped(tar.substr(0, 200)), "cut short"},
      {"cut inside data", gzipped(tar.substr(0, 3000)), "cut short inside an entry"},
      {"cut before the end blocks", gzipped(tar.substr(0, tar.size() - 1024)), "cut short"},
      {"cut between the end blocks", gzipped(tar.substr(0, tar.size() - 512)), "cut short"},
      {"gzip cut short", gz.substr(0, gz.size() - 4), "compressed data is cut short"},
      {"gzip cut inside the stream", gz.substr(0, gz.size() / 2), "cut short"},
      {"gzip trailer wrong", gz.substr(0, gz.size() - 8) + std::string(8, 'x'),
       "corrupt compressed data"},
      {"garbage after the gzip data", gz + "garbage", "data after the end"},
      {"not gzip", tar, "not gzip data"},
      {"empty", "", "cut short"},
      {"wrong checksum", gzipped(badSum), "wrong checksum"},
      {"zero block in the middle", gzipped(loneZero), "lone zero block"},
      {"extended header too large",
       gzipped(rawTar({{"PaxHeaders/x", 'x', std::string(2 << 20, 'p')}})), "extended header of"},
      {"a size that overflows the counts",
       gzipped(rawTar({{"PaxHeaders/x", 'x', "29 size=18446744073709551615\n"}, {"x"}})),
       "an entry of 18446744073709551615 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listing listing = readArchive(c.bytes);
    EXPECT_NE(listing.error.find(c.error), std::string::npos) << listing.error;
  }
}

// An entry's data need not be read: next() passes over what is left of it.
TEST(TarReader, UnreadDataIsSkipped) {
  TempFolder scratch;
  UniqueFile source =
      openBytes(scratch, gzipped(rawTar({{"a", '0', noiseBytes(100000)}, {"b", '0', "bee"}})));
  TarReader reader(source.get());
  ASSERT_TRUE(reader.next().ok());
  char two[2];
  ASSERT_EQ(*reader.read(two, sizeof two), 2u);
  Result<std::optional<TarEntry>> b = reader.next();
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ((*b)->name, "b");
  Result<std::optional<TarEntry>> end = reader.next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

}  // namespace korvane
