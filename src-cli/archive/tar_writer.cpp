/*
 * Writes tar members into a GzipWriter. tarHeader builds a ustar header and, when the path, size,
 * mtime or link target do not fit its fields, puts a PAX 'x' header before it holding those
 * values. writeFileMember streams a file's content after its header and pads it with zeros to a
 * block boundary. writeArchiveEnd writes the two zero blocks that end the archive. Every function
 * returns false as soon as a write to the GzipWriter fails.
 */
#include "archive/tar_writer.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "os/files.h"

namespace korvane {

namespace {

// The numeric fields hold 11 octal digits, so values from 2^33 on do not fit.
constexpr std::uint64_t kOctalLimit = std::uint64_t{1} << 33;

// A header field's byte offset and width within a block.
struct Field {
  std::size_t offset;
  std::size_t width;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kOwner{108, 8};
constexpr Field kGroup{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr Field kType{156, 1};
constexpr Field kLinkName{157, 100};
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kDevMajor{329, 8};
constexpr Field kDevMinor{337, 8};
constexpr Field kPrefix{345, 155};

// Text longer than the field is cut to its width with no NUL after it; shorter text leaves the
// rest of the field as it was, NUL in a fresh block.
void putText(std::string& block, Field field, std::string_view text) {
  std::copy_n(text.begin(), std::min(text.size(), field.width), block.begin() + field.offset);
}

// Zero-padded octal digits filling the field but its last byte, which stays NUL.
void putOctal(std::string& block, Field field, std::uint64_t value) {
  // i runs from width-2 down to 0, so the lowest digit lands last: mode 0755 in the 8-byte mode
  // field becomes "0000755" and a NUL. Bits beyond the digits are dropped, which is why tarHeader
  // checks kOctalLimit first.
  for (std::size_t i = field.width - 1; i-- > 0; value >>= 3) {
    block[field.offset + i] = static_cast<char>('0' + (value & 7));
  }
}

std::string ustarBlock(std::string_view prefix, std::string_view name, char type,
                       std::uint32_t mode, std::uint64_t size, std::uint64_t mtime,
                       std::string_view linkName) {
  // Every field and terminator left untouched stays NUL.
  std::string block(kTarBlockSize, '\0');
  putText(block, kName, name);
  putOctal(block, kMode, mode & 0777);
  putOctal(block, kOwner, 0);
  putOctal(block, kGroup, 0);
  putOctal(block, kSize, size);
  putOctal(block, kMtime, mtime);
  block[kType.offset] = type;
  putText(block, kLinkName, linkName);
  putText(block, kMagic, std::string_view("ustar\0", 6));
  putText(block, kVersion, "00");
  putOctal(block, kDevMajor, 0);
  putOctal(block, kDevMinor, 0);
  putText(block, kPrefix, prefix);
  // The checksum is summed with its own field taken as spaces and written as
  // six octal digits, a NUL and a space.
  putText(block, kChecksum, "        ");
  // Even 512 bytes of 0xff sum to 130560, within the six octal digits (at most 262143).
  std::uint64_t sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  putOctal(block, Field{kChecksum.offset, 7}, sum);
  block[kChecksum.offset + 6] = '\0';
  return block;
}

// Names with NUL or non-ASCII bytes, UTF-8 among them, go through a PAX path record instead. Empty
// text counts as plain.
bool isPlainAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return byte >= 1 && byte <= 127;
  });
}

// Splits a name into the prefix and name fields at the last "/" that leaves at
// most 155 bytes before it (as GNU tar does); nothing when that "/" leaves more
// than 100 bytes after it, or none at all.
std::optional<std::pair<std::string, std::string>> splitName(const std::string& name) {
  // Example: a 120-byte name whose last usable "/" is at index 30 gives a 30-byte prefix and an
  // 89-byte name. A name ending in "/" leaves nothing after it, so it is rejected.
  if (name.size() <= kName.width) return std::pair{std::string(), name};
  std::size_t at = name.rfind('/', kPrefix.width);
  if (at == std::string::npos || at == 0) return std::nullopt;
  std::size_t rest = name.size() - at - 1;
  if (rest == 0 || rest > kName.width) return std::nullopt;
  return std::pair{name.substr(0, at), name.substr(at + 1)};
}

// "<length> <key>=<value>\n", where the length counts the whole record,
// its own digits included.
std::string paxRecord(std::string_view key, const std::string& value) {
  // body counts the key, the value, the space, "=" and "\n". Example: "path" with a 95-byte value
  // gives body 102; 102 + 3 digits = 105, which has 3 digits too, so the record is "105 path=…\n".
  std::size_t body = key.size() + value.size() + 3;
  std::size_t length = body;
  while (body + std::to_string(length).size() != length)
    length = body + std::to_string(length).size();
  return std::to_string(length) + " " + std::string(key) + "=" + value + "\n";
}

// The zeros up to the next block boundary; 0 when size is already a whole number of blocks.
std::size_t paddingFor(std::uint64_t size) {
  return static_cast<std::size_t>((kTarBlockSize - size % kTarBlockSize) % kTarBlockSize);
}

}  // namespace

std::string tarHeader(const TarMember& member) {
  std::optional<std::pair<std::string, std::string>> split = splitName(member.name);
  bool pathFits = split && isPlainAscii(member.name);
  bool sizeFits = member.size < kOctalLimit;
  // A negative mtime goes to PAX as signed decimal.
  bool mtimeFits = member.mtime >= 0 && static_cast<std::uint64_t>(member.mtime) < kOctalLimit;
  bool linkFits = member.linkTarget.size() <= kLinkName.width && isPlainAscii(member.linkTarget);

  std::string records;
  if (!pathFits) records += paxRecord("path", member.name);
  if (!sizeFits) records += paxRecord("size", std::to_string(member.size));
  if (!mtimeFits) records += paxRecord("mtime", std::to_string(member.mtime));
  if (!linkFits) records += paxRecord("linkpath", member.linkTarget);

  std::string out;
  if (!records.empty()) {
    // With no "/", rfind's npos + 1 wraps to 0 and the whole name is taken.
    std::string lastComponent = member.name.substr(member.name.rfind('/') + 1);
    std::string name = ("PaxHeaders/" + lastComponent).substr(0, kName.width);
    out = ustarBlock("", name, 'x', 0644, records.size(), 0, "");
    out += records;
    out.append(paddingFor(records.size()), '\0');
  }
  // Without a split, putText cuts the name to 100 bytes; the PAX path record stands over it.
  // Values that do not fit are written as 0 or empty.
  auto [prefix, name] = split.value_or(std::pair{std::string(), member.name});
  out += ustarBlock(prefix, name, static_cast<char>(member.type), member.mode,
                    sizeFits ? member.size : 0,
                    mtimeFits ? static_cast<std::uint64_t>(member.mtime) : 0,
                    linkFits ? std::string_view(member.linkTarget) : std::string_view());
  return out;
}

// If content runs dry before member.size bytes, the rest is written as zeros so the data still
// matches the header's size, and *filled reports it. copied and hash may be null.
bool writeFileMember(GzipWriter& out, const TarMember& member, NativeFile content, bool* filled,
                     std::atomic<std::uint64_t>* copied, ContentHash* hash) {
  std::string header = tarHeader(member);
  if (!out.write(header.data(), header.size())) return false;
  char buffer[64 * 1024];
  std::uint64_t remaining = member.size;
  while (remaining > 0) {
    std::int64_t got =
        readSome(content, buffer,
                 static_cast<std::size_t>(std::min<std::uint64_t>(remaining, sizeof buffer)));
    if (got <= 0) break;
    if (!out.write(buffer, static_cast<std::size_t>(got))) return false;
    if (copied) *copied += static_cast<std::uint64_t>(got);
    if (hash) hash->add(buffer, static_cast<std::size_t>(got));
    remaining -= static_cast<std::uint64_t>(got);
  }
  if (filled) *filled = remaining > 0;
  // Example: size 1000 with 600 bytes read gives 400 + 24 = 424 zeros.
  std::uint64_t zeros = remaining + paddingFor(member.size);
  // Zeroed once; each piece below reuses the same zeroed prefix.
  std::memset(buffer, 0, static_cast<std::size_t>(std::min<std::uint64_t>(zeros, sizeof buffer)));
  while (zeros > 0) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(zeros, sizeof buffer));
    if (!out.write(buffer, piece)) return false;
    zeros -= piece;
  }
  return true;
}

bool writeHeaderMember(GzipWriter& out, const TarMember& member) {
  std::string header = tarHeader(member);
  return out.write(header.data(), header.size());
}

bool writeArchiveEnd(GzipWriter& out) {
  static const char kZeros[2 * kTarBlockSize] = {};
  return out.write(kZeros, sizeof kZeros);
}

}  // namespace korvane
