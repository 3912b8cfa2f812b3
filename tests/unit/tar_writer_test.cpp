/*
 * Checks the tar header writer byte by byte, both against the ustar layout and against what GNU
 * tar writes and what GNU tar and bsdtar can read. Plain members must match GNU tar's own header.
 * Values that do not fit a ustar field move into PAX records, which go in an 'x' member placed
 * before the ustar block. File members stay block-aligned when their source is short, long or
 * unreadable. The helpers cut fields, format octal, check the fixed parts and checksum of a block,
 * and split PAX data into records. Checks that run the system archivers only run when
 * kPosixArchiveTools is true.
 */
#include "archive/tar_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_test_support.h"

namespace korvane {

using namespace archive_test;

namespace {

// 2^33 = 8589934592, one more than 77777777777 in octal, the largest value an 11-digit octal field
// holds; the cases test both sides of it.
constexpr std::uint64_t k8GiB = std::uint64_t{1} << 33;

// The text of a header field, up to its first NUL.
std::string fieldText(const std::string& block, std::size_t offset, std::size_t width) {
  std::string text = block.substr(offset, width);
  // A field filled to its full width has no NUL, so find gives npos and the whole width is kept,
  // as with a 100-byte name.
  return text.substr(0, text.find('\0'));
}

std::string octal(std::uint64_t value, int digits) {
  char text[32];
  // Zero-padded to the given width, e.g. octal(420, 6) gives "000644"; 32 bytes hold the 22 digits
  // of any 64-bit value.
  std::snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(value));
  return text;
}

// Checks the parts of a ustar block that never vary, and its checksum.
void expectWellFormedUstar(const std::string& block) {
  ASSERT_EQ(block.size(), 512u);
  // The literal is split because an octal escape takes up to three digits, so "\0" directly
  // followed by "00" would read as one byte.
  EXPECT_EQ(block.substr(257, 8), std::string("ustar\0"
                                              "00",
                                              8));
  // Owner and group ids are zero, which matches the --owner=0 --group=0 flags given to GNU tar.
  EXPECT_EQ(block.substr(108, 8), std::string("0000000\0", 8));  // owner
  EXPECT_EQ(block.substr(116, 8), std::string("0000000\0", 8));  // group
  EXPECT_EQ(block.substr(265, 64), std::string(64, '\0'));       // no owner or group names
  // Device major and minor, 8 bytes each, split for the same escape reason as the magic.
  EXPECT_EQ(block.substr(329, 16), std::string("0000000\0"
                                               "0000000\0",
                                               16));
  // The 12 bytes after the prefix field, which ends at 345 + 155 = 500, are padding.
  EXPECT_EQ(block.substr(500, 12), std::string(12, '\0'));
  std::string summed = block;
  // The checksum is the byte sum taken with its own field read as eight spaces.
  summed.replace(148, 8, 8, ' ');
  std::uint64_t sum = 0;
  for (char c : summed) sum += static_cast<unsigned char>(c);
  // Stored as six octal digits, a NUL, then a space, as GNU tar writes it.
  EXPECT_EQ(block.substr(148, 8), octal(sum, 6) + std::string("\0 ", 2));
}

// Parses PAX records, checking that each one's length prefix counts it exactly.
std::vector<std::string> paxRecords(const std::string& data) {
  std::vector<std::string> records;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t space = data.find(' ', at);
    // A record reads "<length> key=value\n" and the length counts every byte, e.g. "14
    // size=12345\n" is 14 bytes.
    std::size_t length = std::stoul(data.substr(at, space - at));
    std::string record = data.substr(at, length);
    // A length prefix that is off by any amount lands the cut away from the newline, so this
    // catches it.
    EXPECT_EQ(record.back(), '\n') << "record length prefix wrong in " << record;
    // Keeps only "key=value", without the length, the space and the newline.
    records.push_back(record.substr(space - at + 1, record.size() - (space - at + 1) - 1));
    at += length;
  }
  return records;
}

}  // namespace

TEST(TarHeader, PlainMembersMatchGnuTarsUstarBlock) {
  if (!kPosixArchiveTools) GTEST_SKIP() << "compares against GNU tar, which Windows lacks";
  TempFolder scratch;
  std::string splittable =
      "experiments/vision/models/checkpoints/2024-06-01/run-with-a-rather-long-name/";
  splittable += "epoch-0042-validation-loss-0.1234.pt";
  // Over 100 bytes, so the name can only fit by being split at a slash into the prefix and name
  // fields.
  ASSERT_GT(splittable.size(), 100u);
  struct Case {
    std::string name;
    std::uint32_t mode;
  } cases[] = {{"src/app.py", 0755}, {std::string(100, 'x'), 0644}, {splittable, 0600}};
  for (const Case& c : cases) {
    writeFile(joinPath(scratch.path(), c.name), "hello\n", c.mode);
    // Owner, group and mtime are fixed, so only name, mode and size can differ from the writer's
    // header.
    RunResult gnu = capture({"tar", "--format=ustar", "--owner=0", "--group=0", "--numeric-owner",
                             "--mtime=@1700000000", "-cf", "-", "-C", scratch.path(), c.name});
    ASSERT_EQ(gnu.status, 0) << c.name;
    // Size 6 is the length of "hello\n", and the link target is empty.
    TarMember member{c.name, TarType::Regular, c.mode, 6, 1700000000, ""};
    std::string header = tarHeader(member);
    EXPECT_EQ(header, gnu.out.substr(0, 512)) << c.name;
    expectWellFormedUstar(header);
  }
}

TEST(TarHeader, ExtendedRecordsOnlyForValuesThatDoNotFit) {
  // 153 bytes with no slash cannot be split, so the full path needs a record.
  std::string unsplittable = std::string(150, 'n') + ".py";
  std::string prefixTooLong;
  while (prefixTooLong.size() < 260) prefixTooLong += "abcdefgh/";
  prefixTooLong += "f.py";
  // 155 + "/" + 100 fills both the prefix and name fields exactly, so it needs no record.
  std::string splitAtLimit = std::string(155, 'p') + "/" + std::string(100, 'n');
  std::string nonAscii =
      "donn\xc3\xa9"
      "es/caf\xc3\xa9.py";
  // 91 bytes make a record of 100 bytes before its length is counted, 101 after.
  std::string lengthRollover = "\xc3\xa9" + std::string(89, 'e');
  // Each case gives the member, its expected records in order, and the prefix, name, size and
  // mtime fields; a value moved to a record leaves zeros in its field, e.g. size k8GiB gives
  // "size=8589934592" while k8GiB - 1 stays as 77777777777, and a negative mtime always goes to a
  // record.
  struct Case {
    TarMember member;
    std::vector<std::string> records;
    std::string prefix, name, size, mtime;
  } cases[] = {
      {{"a/b.txt", TarType::Regular, 0644, k8GiB - 1, 0, ""},
       {},
       "",
       "a/b.txt",
       "77777777777",
       "00000000000"},
      {{"big.bin", TarType::Regular, 0644, k8GiB, 1, ""},
       {"size=8589934592"},
       "",
       "big.bin",
       "00000000000",
       "00000000001"},
      {{"old.txt", TarType::Regular, 0644, 3, -1, ""},
       {"mtime=-1"},
       "",
       "old.txt",
       "00000000003",
       "00000000000"},
      {{"far.txt", TarType::Regular, 0644, 3, static_cast<std::int64_t>(k8GiB), ""},
       {"mtime=8589934592"},
       "",
       "far.txt",
       "00000000003",
       "00000000000"},
      {{"near.txt", TarType::Regular, 0644, 3, static_cast<std::int64_t>(k8GiB - 1), ""},
       {},
       "",
       "near.txt",
       "00000000003",
       "77777777777"},
      {{splitAtLimit, TarType::Regular, 0644, 0, 0, ""},
       {},
       std::string(155, 'p'),
       std::string(100, 'n'),
       "00000000000",
       "00000000000"},
      {{unsplittable, TarType::Regular, 0644, 0, 0, ""},
       {"path=" + unsplittable},
       "",
       unsplittable.substr(0, 100),
       "00000000000",
       "00000000000"},
      {{prefixTooLong, TarType::Regular, 0644, 0, 0, ""},
       {"path=" + prefixTooLong},
       "",
       prefixTooLong.substr(0, 100),
       "00000000000",
       "00000000000"},
      {{nonAscii, TarType::Regular, 0644, 0, 0, ""},
       {"path=" + nonAscii},
       "",
       nonAscii,
       "00000000000",
       "00000000000"},
      {{lengthRollover, TarType::Regular, 0644, 0, 0, ""},
       {"path=" + lengthRollover},
       "",
       lengthRollover,
       "00000000000",
       "00000000000"},
      {{unsplittable, TarType::Regular, 0644, k8GiB * 3, -86400, ""},
       {"path=" + unsplittable, "size=25769803776", "mtime=-86400"},
       "",
       unsplittable.substr(0, 100),
       "00000000000",
       "00000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member.name.substr(0, 40));
    std::string header = tarHeader(c.member);
    ASSERT_EQ(header.size() % 512, 0u);
    // Whatever records come first, the ustar block is the last 512 bytes.
    std::string ustar = header.substr(header.size() - 512);
    expectWellFormedUstar(ustar);
    EXPECT_EQ(fieldText(ustar, 345, 155), c.prefix);
    EXPECT_EQ(fieldText(ustar, 0, 100), c.name);
    EXPECT_EQ(ustar.substr(124, 12), c.size + '\0');
    EXPECT_EQ(ustar.substr(136, 12), c.mtime + '\0');
    EXPECT_EQ(ustar[156], '0');
    if (c.records.empty()) {
      EXPECT_EQ(header.size(), 512u);
      continue;
    }
    // With records the header is the 'x' block, then the record data padded to 512, then the ustar
    // block.
    std::string extended = header.substr(0, 512);
    expectWellFormedUstar(extended);
    EXPECT_EQ(extended[156], 'x');
    std::string lastComponent = c.member.name.substr(c.member.name.rfind('/') + 1);
    // The extended member is named "PaxHeaders/" plus the last path component, cut to 100 bytes.
    EXPECT_EQ(fieldText(extended, 0, 100), ("PaxHeaders/" + lastComponent).substr(0, 100));
    std::uint64_t dataSize = std::stoull(fieldText(extended, 124, 12), nullptr, 8);
    // E.g. 20 bytes of records make 512 + 512 + 512 = 1536 bytes.
    EXPECT_EQ(header.size(), 512 + (dataSize + 511) / 512 * 512 + 512);
    std::string data = header.substr(512, dataSize);
    EXPECT_EQ(paxRecords(data), c.records);
    // The padding between the record data and the ustar block must be all zeros.
    EXPECT_EQ(header.substr(512 + dataSize, header.size() - 1024 - dataSize),
              std::string(header.size() - 1024 - dataSize, '\0'));
  }
}

// A link's target goes in its ustar field while it is plain ASCII of at most
// 100 bytes, else in a "linkpath" record with the field left empty.
TEST(TarHeader, LinkMemberCarriesItsTarget) {
  struct Case {
    std::string target;
    std::string field;
    std::vector<std::string> records;
  } cases[] = {
      {"/usr/bin/python3", "/usr/bin/python3", {}},
      {std::string(100, 't'), std::string(100, 't'), {}},
      {std::string(101, 't'), "", {"linkpath=" + std::string(101, 't')}},
      {"caf\xc3\xa9", "", {"linkpath=caf\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 20));
    TarMember link{"bin/python", TarType::Symlink, 0777, 0, 1700000000, c.target};
    std::string header = tarHeader(link);
    std::string ustar = header.substr(header.size() - 512);
    expectWellFormedUstar(ustar);
    EXPECT_EQ(ustar[156], '2');
    // Over 100 bytes or non-ASCII leaves this field empty, as the last two cases expect.
    EXPECT_EQ(fieldText(ustar, 157, 100), c.field);
    EXPECT_EQ(fieldText(ustar, 100, 8), "0000777");
    if (c.records.empty()) {
      EXPECT_EQ(header.size(), 512u);
      continue;
    }
    // The 'x' block comes first, so its size field is read directly from the start of the header.
    std::uint64_t dataSize = std::stoull(fieldText(header, 124, 12), nullptr, 8);
    EXPECT_EQ(paxRecords(header.substr(512, dataSize)), c.records);
  }
}

// The readers take an 8 GiB size from the extended header: listed from an
// uncompressed archive whose content is a hole in a sparse file.
TEST(TarHeader, ReadersTakeSizesFromExtendedHeaders) {
  if (!kPosixArchiveTools) GTEST_SKIP() << "lists with GNU tar and bsdtar, which Windows lacks";
  TempFolder scratch;
  std::string path = joinPath(scratch.path(), "big.tar");
  std::string header = tarHeader({"big.bin", TarType::Regular, 0644, k8GiB + 512, 0, ""});
  writeFile(path, header);
  // k8GiB + 512 is already a multiple of 512, so no padding follows; the extra 1024 bytes are the
  // two zero end blocks.
  std::filesystem::resize_file(fsPath(path), header.size() + k8GiB + 512 + 1024);
  for (const char* reader : {"tar", "bsdtar"}) {
    RunResult listing = capture({reader, "-tvf", path});
    EXPECT_EQ(listing.status, 0) << reader;
    // 8589935104 is k8GiB + 512; the spaces around it make it match the whole size column.
    EXPECT_NE(listing.out.find(" 8589935104 "), std::string::npos) << reader << ": " << listing.out;
    EXPECT_NE(listing.out.find("big.bin"), std::string::npos) << reader;
  }
}

// A file that yields fewer bytes than its header announced is filled up with
// zeros, one that has more is cut at the announced size; either way the
// members after it keep their places and their own content, in the archive's
// bytes and as GNU tar and bsdtar unpack it.
TEST(TarMembers, ShortAndLongSourcesKeepTheArchiveAligned) {
  TempFolder scratch;
  writeFile(joinPath(scratch.path(), "short.src"), std::string(300, 's'));
  writeFile(joinPath(scratch.path(), "long.src"), std::string(50, 'l'));
  writeFile(joinPath(scratch.path(), "next.src"), "next content\n");
  struct Source {
    const char* name;
    const char* file;  // nullptr: content that cannot be read
    std::uint64_t announced;
    // What extraction must give: short sources padded with zeros, long sources cut to the
    // announced size.
    std::string unpacked;
  } sources[] = {
      {"short", "short.src", 1000, std::string(300, 's') + std::string(700, '\0')},
      {"long", "long.src", 10, std::string(10, 'l')},
      {"next", "next.src", 13, "next content\n"},
      {"unreadable", nullptr, 5, std::string(5, '\0')},
  };
  std::string expected;
  Result<CreatedFile> out = createUniqueFile(scratch.path(), "out-", ".tgz");
  ASSERT_TRUE(out) << out.error();
  const std::string archive = out->path;
  {
    GzipWriter gzip(out->file.get(), 1);
    for (const Source& s : sources) {
      UniqueFile content;
      // With no file, content stays default-constructed and the member must still take its 5
      // announced bytes, as zeros.
      if (s.file) content = std::move(*openForReading(joinPath(scratch.path(), s.file)));
      TarMember member{s.name, TarType::Regular, 0644, s.announced, 0, ""};
      ASSERT_TRUE(writeFileMember(gzip, member, content.get())) << s.name;
      // E.g. 1000 bytes leave 488 in the last block, so 24 zeros follow; the outer % makes an
      // exact multiple need no padding.
      std::size_t padding = (kTarBlockSize - s.unpacked.size() % kTarBlockSize) % kTarBlockSize;
      expected += tarHeader(member) + s.unpacked + std::string(padding, '\0');
    }
    // The end blocks are written and the gzip stream finished inside the scope, before the archive
    // is read back.
    ASSERT_TRUE(writeArchiveEnd(gzip));
    ASSERT_TRUE(gzip.finish());
  }
  // Two zero blocks end a tar archive.
  expected += std::string(2 * kTarBlockSize, '\0');
  EXPECT_EQ(gunzipMember(readFile(archive)), expected);
  // The byte comparison above runs on every platform; extraction needs the system archivers.
  if (!kPosixArchiveTools) return;
  for (const char* reader : {"tar", "bsdtar"}) {
    std::string into = joinPath(scratch.path(), reader);
    ASSERT_TRUE(std::filesystem::create_directory(fsPath(into))) << into;
    ASSERT_EQ(capture({reader, "-xzf", archive, "-C", into}).status, 0) << reader;
    for (const Source& s : sources) {
      EXPECT_EQ(readFile(joinPath(into, s.name)), s.unpacked) << reader << ": " << s.name;
    }
  }
}

}  // namespace korvane
