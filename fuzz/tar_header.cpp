// Feeds arbitrary members to the tar header writer and reads the header back
// with a small parser of its own. Input: the size (8 bytes, little-endian),
// the modification time (8 bytes, little-endian, signed), the mode (2 bytes)
// and then the name, every byte of it. Every block must be 512 bytes with a
// right checksum and the ustar magic, and the name, size, mode and time read
// back, from the ustar fields or from the PAX records, must equal the input;
// a PAX record appears only for a value that the ustar fields cannot hold.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "archive/tar_writer.h"
#include "fuzz_support.h"

namespace korvane {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kOctalLimit = std::uint64_t{1} << 33;

template <typename T>
T littleEndian(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
  return static_cast<T>(value);
}

// A NUL-terminated text field (or one filling its whole width).
std::string textField(std::string_view block, std::size_t offset, std::size_t width) {
  std::string_view field = block.substr(offset, width);
  return std::string(field.substr(0, field.find('\0')));
}

// An octal field: digits, then NUL or space up to the field's end.
std::optional<std::uint64_t> octalField(std::string_view block, std::size_t offset,
                                        std::size_t width) {
  std::string_view field = block.substr(offset, width);
  std::size_t digits = 0;
  std::uint64_t value = 0;
  while (digits < field.size() && field[digits] >= '0' && field[digits] <= '7') {
    value = value * 8 + static_cast<std::uint64_t>(field[digits++] - '0');
  }
  if (digits == 0) return std::nullopt;
  for (std::size_t i = digits; i < field.size(); ++i) {
    if (field[i] != '\0' && field[i] != ' ') return std::nullopt;
  }
  return value;
}

// The checks that every header block passes, whatever it describes.
void checkBlock(std::string_view block) {
  check(block.substr(257, 8) == std::string_view("ustar\0"
                                                 "00",
                                                 8),
        "no ustar magic");
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(block[i]);
  }
  check(octalField(block, 148, 8) == sum, "wrong checksum");
  check(octalField(block, 108, 8) == 0 && octalField(block, 116, 8) == 0, "owner or group not 0");
}

// PAX records "<length> <key>=<value>\n", each length counting its whole record.
std::map<std::string, std::string> paxRecords(std::string_view data) {
  std::map<std::string, std::string> records;
  while (!data.empty()) {
    std::size_t length = 0;
    auto [end, error] = std::from_chars(data.data(), data.data() + data.size(), length);
    std::size_t digits = static_cast<std::size_t>(end - data.data());
    check(error == std::errc() && digits < data.size() && data[digits] == ' ',
          "PAX record without its length");
    check(length > digits + 1 && length <= data.size() && data[length - 1] == '\n',
          "PAX record length is wrong");
    std::string_view record = data.substr(digits + 1, length - digits - 2);
    std::size_t equals = record.find('=');
    check(equals != std::string_view::npos, "PAX record without '='");
    bool fresh = records.emplace(record.substr(0, equals), record.substr(equals + 1)).second;
    check(fresh, "PAX record given twice");
    data.remove_prefix(length);
  }
  return records;
}

template <typename T>
T decimal(const std::string& text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  check(error == std::errc() && end == text.data() + text.size(), "PAX value is not a number");
  return value;
}

bool plainAsciiName(const std::string& name) {
  for (char c : name) {
    if (c == '\0' || static_cast<unsigned char>(c) > 0x7f) return false;
  }
  return true;
}

}  // namespace

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size < 18) return 0;
  TarMember member;
  member.size = littleEndian<std::uint64_t>(data, 8);
  member.mtime = littleEndian<std::int64_t>(data + 8, 8);
  member.mode = littleEndian<std::uint32_t>(data + 16, 2);
  member.name.assign(reinterpret_cast<const char*>(data + 18), size - 18);

  const std::string header = tarHeader(member);
  check(!header.empty() && header.size() % kBlock == 0, "not a whole number of blocks");
  std::string_view rest = header;

  std::map<std::string, std::string> records;
  if (rest[156] == 'x') {
    checkBlock(rest.substr(0, kBlock));
    check(textField(rest, 0, 100).starts_with("PaxHeaders/"), "extended header misnamed");
    std::optional<std::uint64_t> length = octalField(rest, 124, 12);
    check(length && *length > 0, "extended header without records");
    std::size_t padded = (*length + kBlock - 1) / kBlock * kBlock;
    check(rest.size() == kBlock + padded + kBlock, "extended header and member do not fill it");
    records = paxRecords(rest.substr(kBlock, *length));
    rest.remove_prefix(kBlock + padded);
  }
  check(rest.size() == kBlock, "more than one member header");
  checkBlock(rest);
  check(rest[156] == '0', "not a regular file");
  for (const auto& [key, value] : records) {
    check(key == "path" || key == "size" || key == "mtime", "unexpected PAX record");
  }

  std::string name = textField(rest, 0, 100);
  std::string prefix = textField(rest, 345, 155);
  if (!prefix.empty()) name = prefix + "/" + name;
  if (records.count("path")) {
    check(!(plainAsciiName(member.name) && member.name.size() <= 100),
          "PAX path for a name that fits the name field");
    name = records["path"];
  }
  check(name == member.name, "the name does not read back");

  bool sizeFits = member.size < kOctalLimit;
  check(records.count("size") == (sizeFits ? 0u : 1u),
        "PAX size record where not needed or missing");
  std::uint64_t readSize = sizeFits ? octalField(rest, 124, 12).value_or(~0ull)
                                    : decimal<std::uint64_t>(records["size"]);
  check(readSize == member.size, "the size does not read back");
  if (!sizeFits) check(octalField(rest, 124, 12) == 0, "ustar size set beside a PAX size");

  bool mtimeFits = member.mtime >= 0 && static_cast<std::uint64_t>(member.mtime) < kOctalLimit;
  check(records.count("mtime") == (mtimeFits ? 0u : 1u),
        "PAX mtime record where not needed or missing");
  std::int64_t readMtime =
      mtimeFits ? static_cast<std::int64_t>(octalField(rest, 136, 12).value_or(~0ull))
                : decimal<std::int64_t>(records["mtime"]);
  check(readMtime == member.mtime, "the modification time does not read back");

  check(octalField(rest, 100, 8) == (member.mode & 0777), "the mode does not read back");
  return 0;
}

}  // namespace korvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return korvane::fuzzOne(data, size);
}
