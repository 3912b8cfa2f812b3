#include "archive/tar_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "archive/tar_writer.h"

namespace korvane {

namespace {

// Extended data (PAX records, GNU long names) is held whole; more than this is
// no honest archive's.
constexpr std::uint64_t kExtendedLimit = 1 << 20;
// The largest entry taken, far above what any file system holds.
constexpr std::uint64_t kSizeLimit = std::uint64_t{1} << 62;

using Block = std::array<char, kTarBlockSize>;

std::string_view field(const Block& block, std::size_t offset, std::size_t width) {
  return std::string_view(block.data() + offset, width);
}

// A text field: up to its first NUL, or its whole width.
std::string text(const Block& block, std::size_t offset, std::size_t width) {
  std::string_view f = field(block, offset, width);
  return std::string(f.substr(0, f.find('\0')));
}

// A numeric field: octal digits with optional leading spaces and a NUL or space
// after them, empty meaning 0; or GNU tar's base-256 form, a first byte of 0x80
// (positive) or 0xff (negative) and big-endian bytes after it.
std::optional<std::int64_t> number(const Block& block, std::size_t offset, std::size_t width) {
  std::string_view f = field(block, offset, width);
  unsigned char first = static_cast<unsigned char>(f[0]);
  if (first == 0x80 || first == 0xff) {
    std::uint64_t value = first == 0xff ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 1; i < f.size(); ++i) {
      // More significant bytes than 63 bits hold must be the sign's filling.
      if (i + 8 < f.size()) {
        if (static_cast<unsigned char>(f[i]) != (first == 0xff ? 0xff : 0)) return std::nullopt;
        continue;
      }
      value = (value << 8) | static_cast<unsigned char>(f[i]);
    }
    std::int64_t signedValue = static_cast<std::int64_t>(value);
    if ((first == 0xff) != (signedValue < 0)) return std::nullopt;
    return signedValue;
  }
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
    if (value >> 60) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(f[i] - '0');
  }
  for (; i < f.size(); ++i) {
    if (f[i] != '\0' && f[i] != ' ') return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

bool allZero(const Block& block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// The stored checksum against the sum of the header with its own field taken
// as spaces, summed over unsigned bytes and, as some old writers did, signed.
bool checksumMatches(const Block& block) {
  std::optional<std::int64_t> stored = number(block, 148, 8);
  if (!stored) return false;
  std::int64_t unsignedSum = 0, signedSum = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    char c = i >= 148 && i < 156 ? ' ' : block[i];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return *stored == unsignedSum || *stored == signedSum;
}

struct PaxTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

// What the extended headers before an entry said.
struct Extended {
  std::optional<std::string> path, linkPath;
  std::optional<std::uint64_t> size;
  std::optional<PaxTime> mtime;
  bool sparse = false;
};

// A PAX time: decimal seconds, perhaps signed, perhaps with a fraction; the
// whole seconds at or below it and the nanoseconds above those (digits past
// the ninth cut off).
std::optional<PaxTime> paxTime(std::string_view value) {
  std::size_t dot = value.find('.');
  std::string_view whole = value.substr(0, dot);
  std::int64_t seconds = 0;
  auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  if (error != std::errc() || end != whole.data() + whole.size() || whole.empty()) {
    return std::nullopt;
  }
  if (dot == std::string_view::npos) return PaxTime{seconds, 0};
  std::string_view fraction = value.substr(dot + 1);
  if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint32_t nanoseconds = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    nanoseconds = nanoseconds * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  bool below = value[0] == '-' && fraction.find_first_not_of('0') != std::string_view::npos;
  if (!below) return PaxTime{seconds, nanoseconds};
  // -1.25 is 1.25 s before 1970: 0.75 s after the second -2.
  return PaxTime{seconds - 1, nanoseconds == 0 ? 0 : 1000000000 - nanoseconds};
}

// PAX records "<length> <key>=<value>\n", each length counting its whole record.
Status applyPaxRecords(std::string_view data, Extended& extended) {
  while (!data.empty()) {
    std::size_t length = 0;
    auto [end, error] = std::from_chars(data.data(), data.data() + data.size(), length);
    std::size_t digits = static_cast<std::size_t>(end - data.data());
    if (error != std::errc() || digits == 0 || digits >= data.size() || data[digits] != ' ' ||
        length <= digits + 1 || length > data.size() || data[length - 1] != '\n') {
      return fail("a broken extended header record");
    }
    std::string_view record = data.substr(digits + 1, length - digits - 2);
    data.remove_prefix(length);
    std::size_t equals = record.find('=');
    if (equals == std::string_view::npos) return fail("a broken extended header record");
    std::string_view key = record.substr(0, equals), value = record.substr(equals + 1);
    if (key.starts_with("GNU.sparse.")) {
      extended.sparse = true;
    } else if (value.empty()) {
      // An empty value takes the keyword back to the header's own field.
      if (key == "path") extended.path.reset();
      if (key == "linkpath") extended.linkPath.reset();
      if (key == "size") extended.size.reset();
      if (key == "mtime") extended.mtime.reset();
    } else if (key == "path") {
      extended.path = std::string(value);
    } else if (key == "linkpath") {
      extended.linkPath = std::string(value);
    } else if (key == "size") {
      std::uint64_t size = 0;
      auto [at, bad] = std::from_chars(value.data(), value.data() + value.size(), size);
      if (bad != std::errc() || at != value.data() + value.size()) {
        return fail("a broken size in an extended header");
      }
      extended.size = size;
    } else if (key == "mtime") {
      extended.mtime = paxTime(value);
      if (!extended.mtime) return fail("a broken mtime in an extended header");
    }
  }
  return {};
}

std::uint64_t paddingFor(std::uint64_t size) {
  return (kTarBlockSize - size % kTarBlockSize) % kTarBlockSize;
}

// Types whose size field says nothing about data following the header.
bool hasNoData(char type) {
  return type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
}

}  // namespace

TarReader::TarReader(NativeFile source) : gzip_(source) {}

TarReader::TarReader(GzipSource source) : gzip_(std::move(source)) {}

Error TarReader::failWith(std::string message) {
  error_ = std::move(message);
  return fail(error_);
}

Status TarReader::readExact(char* buffer, std::size_t size) {
  while (size > 0) {
    Result<std::size_t> got = gzip_.read(buffer, size);
    if (!got) return failWith(got.error());
    if (*got == 0) return failWith("the archive is cut short");
    buffer += *got;
    size -= *got;
  }
  return {};
}

Status TarReader::skip(std::uint64_t size) {
  char buffer[16 * 1024];
  while (size > 0) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof buffer));
    if (Status s = readExact(buffer, piece); !s) return s;
    size -= piece;
  }
  return {};
}

Result<std::string> TarReader::readSmallData(std::uint64_t size) {
  if (size > kExtendedLimit) {
    return failWith("an extended header of " + std::to_string(size) + " bytes");
  }
  std::string data(static_cast<std::size_t>(size), '\0');
  if (Status s = readExact(data.data(), data.size()); !s) return Error{s.error()};
  if (Status s = skip(paddingFor(size)); !s) return Error{s.error()};
  return data;
}

Result<std::size_t> TarReader::read(void* buffer, std::size_t size) {
  if (!error_.empty()) return fail(error_);
  if (remaining_ == 0 || size == 0) return std::size_t{0};
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
  Result<std::size_t> got = gzip_.read(buffer, want);
  if (!got) return failWith(got.error());
  if (*got == 0) return failWith("the archive is cut short inside an entry");
  remaining_ -= *got;
  return *got;
}

Result<std::optional<TarEntry>> TarReader::next() {
  if (!error_.empty()) return fail(error_);
  if (finished_) return std::optional<TarEntry>();
  if (Status s = skip(remaining_ + padding_); !s) return Error{s.error()};
  remaining_ = padding_ = 0;
  Extended extended;
  std::optional<std::string> longName, longLink;
  for (;;) {
    Block block;
    if (Status s = readExact(block.data(), block.size()); !s) return Error{s.error()};
    if (allZero(block)) {
      if (Status s = readExact(block.data(), block.size()); !s) return Error{s.error()};
      if (!allZero(block)) return failWith("a lone zero block inside the archive");
      // Whatever follows the end (a writer's padding to its record size) is
      // read, so that the compressed data is checked to its end.
      for (;;) {
        Result<std::size_t> got = gzip_.read(block.data(), block.size());
        if (!got) return failWith(got.error());
        if (*got == 0) break;
      }
      finished_ = true;
      return std::optional<TarEntry>();
    }
    if (!checksumMatches(block)) return failWith("a header with a wrong checksum");
    std::optional<std::int64_t> size = number(block, 124, 12);
    std::optional<std::int64_t> mtime = number(block, 136, 12);
    std::optional<std::int64_t> mode = number(block, 100, 8);
    if (!size || *size < 0 || !mtime || !mode) {
      return failWith("a header with a broken number");
    }
    const char type = block[156];
    const auto dataSize = static_cast<std::uint64_t>(*size);
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      Result<std::string> data = readSmallData(dataSize);
      if (!data) return Error{data.error()};
      if (type == 'x') {
        if (Status s = applyPaxRecords(*data, extended); !s) return failWith(s.error());
      } else if (type == 'L') {
        longName = data->substr(0, data->find('\0'));
      } else if (type == 'K') {
        longLink = data->substr(0, data->find('\0'));
      }
      continue;
    }

    TarEntry entry;
    entry.typeFlag = type;
    std::string name = text(block, 0, 100);
    // The prefix field is POSIX's; GNU tar keeps other values there.
    if (field(block, 257, 8) == std::string_view("ustar\0"
                                                 "00",
                                                 8)) {
      std::string prefix = text(block, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    entry.name = extended.path.value_or(longName.value_or(name));
    entry.linkTarget = extended.linkPath.value_or(longLink.value_or(text(block, 157, 100)));
    entry.mode = static_cast<std::uint32_t>(*mode) & 0777;
    entry.mtime = extended.mtime ? extended.mtime->seconds : *mtime;
    entry.mtimeNsec = extended.mtime ? extended.mtime->nanoseconds : 0;
    std::uint64_t stored = extended.size.value_or(dataSize);
    if (type == '0' || type == '7' || type == '\0') {
      bool oldFolder = type == '\0' && entry.name.ends_with('/');
      entry.type = oldFolder ? TarEntryType::Folder : TarEntryType::Regular;
    } else if (type == '5') {
      entry.type = TarEntryType::Folder;
    } else if (type == '2') {
      entry.type = TarEntryType::Symlink;
    } else if (type == '1') {
      entry.type = TarEntryType::HardLink;
    }
    if (extended.sparse) entry.type = TarEntryType::Other;
    if (type == 'S') {
      // An old GNU sparse file: extension blocks of its map come before the data.
      for (bool more = block[482] != '\0'; more;) {
        Block extension;
        if (Status s = readExact(extension.data(), extension.size()); !s) return Error{s.error()};
        more = extension[504] != '\0';
      }
    }
    if (hasNoData(type) || entry.type == TarEntryType::Folder) stored = 0;
    // Past this, the counts of what is left to read would overflow.
    if (stored > kSizeLimit) return failWith("an entry of " + std::to_string(stored) + " bytes");
    entry.size =
        entry.type == TarEntryType::Folder || entry.type == TarEntryType::Symlink ? 0 : stored;
    remaining_ = stored;
    padding_ = paddingFor(stored);
    return std::optional<TarEntry>(std::move(entry));
  }
}

}  // namespace korvane
