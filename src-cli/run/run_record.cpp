/*
 * Keeps each run's state as up to four private files in the records folder, all named after the
 * run's remote folder: the record, its upload base, the output offset shown so far and the last
 * live sync's time. Writers go through replaceFile, which writes a fresh temporary file and
 * renames it over the target. writeRunRecord writes the base before the record. Readers refuse
 * records and bases that others may change, but quietly ignore an offset or sync file that is
 * unreadable or open to others. Names, link targets and the local folder are stored through
 * escapedBytes, so any POSIX bytes survive JSON.
 */
#include "run/run_record.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "os/files.h"
#include "os/native_file.h"
#include "os/safe_tree.h"

namespace korvane {

namespace {

using nlohmann::json;

// What the first member of every record says, so that a file of another
// program, or of a later format, is refused rather than misread.
constexpr const char* kFormat = "korvane-run-record-2";
// The format that kept an offset for each output.
constexpr const char* kTwoOffsetsFormat = "korvane-run-record-1";
constexpr const char* kBaseFormat = "korvane-run-base-1";
constexpr const char* kRecordSuffix = ".json";
constexpr const char* kBaseSuffix = ".base";
constexpr const char* kShownSuffix = ".shown";
constexpr const char* kSyncedSuffix = ".synced";
// A base holds the manifest of a whole upload; anything larger is no base.
constexpr std::size_t kLongestBase = std::size_t{512} << 20;
constexpr std::size_t kLongestRecord = std::size_t{1} << 20;
constexpr std::size_t kLongestShown = 4096;

// A name or path as JSON text holds it: its valid UTF-8 characters as they
// are, every other byte (and "%") as "%" and two hexadecimal digits, since a
// POSIX name may hold any byte but "/" and NUL.
std::string escapedBytes(const std::string& bytes) {
  // Example: "a%" followed by the byte 0xff gives "a%25%ff". "a" decodes as UTF-8 and is kept, "%"
  // is escaped so that unescapedBytes can tell it from an escape, and the lone 0xff is not valid
  // UTF-8.
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    char32_t cp = 0;
    std::size_t n = decodeUtf8(std::string_view(bytes).substr(at), cp);
    if (n > 0 && bytes[at] != '%') {
      out.append(bytes, at, n);
      at += n;
      continue;
    }
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    out += '%';
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

std::string unescapedBytes(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      out += text[at];
      continue;
    }
    // Only lower-case digits are accepted, as escapedBytes writes them. A short or bad escape
    // throws, and parseBase and parseRecord catch it as a malformed value.
    const std::string digits = text.substr(at + 1, 2);
    if (digits.size() != 2 || digits.find_first_not_of("0123456789abcdef") != std::string::npos)
      throw std::out_of_range("escaped byte");
    // stoi cannot fail here, since both characters were checked as hexadecimal.
    out += static_cast<char>(std::stoi(digits, nullptr, 16));
    at += 2;
  }
  return out;
}

EntryKind kindOf(const json& value) {
  int kind = value.get<int>();
  // The stored number must lie within the enum's values up to Other; anything else throws to the
  // caller's catch.
  if (kind < 0 || kind > static_cast<int>(EntryKind::Other)) throw std::out_of_range("entry kind");
  return static_cast<EntryKind>(kind);
}

// An entry of the base as an array, which keeps a large base small and quick
// to read: name, sent, the local status; then, for one sent, its member's
// kind, size, time, mode, link target, whether its read failed, and its
// content hash or null.
json entryJson(const std::string& name, const BaseEntry& e) {
  json j = {escapedBytes(name), e.sent,
            json::array({static_cast<int>(e.local.kind), e.local.mode, e.local.size,
                         e.local.mtimeSec, e.local.mtimeNsec, e.local.device, e.local.fileId})};
  // An entry that was not sent stops at three elements, which entryFrom checks against the sent
  // flag.
  if (!e.sent) return j;
  for (json value : {json(static_cast<int>(e.kind)), json(e.size), json(e.mtime), json(e.mode),
                     json(escapedBytes(e.linkTarget)), json(e.readFailed),
                     e.contentHash ? json(*e.contentHash) : json(nullptr)}) {
    j.push_back(std::move(value));
  }
  return j;
}

std::pair<std::string, BaseEntry> entryFrom(const json& j) {
  // Both json::get type errors and these out_of_range throws reach parseBase's catch of
  // std::exception.
  if (!j.is_array() || j.size() < 3) throw std::out_of_range("entry");
  BaseEntry e;
  e.sent = j[1].get<bool>();
  const json& local = j[2];
  if (!local.is_array() || local.size() != 7) throw std::out_of_range("local entry");
  e.local.kind = kindOf(local[0]);
  e.local.mode = local[1].get<std::uint32_t>();
  e.local.size = local[2].get<std::uint64_t>();
  e.local.mtimeSec = local[3].get<std::int64_t>();
  e.local.mtimeNsec = local[4].get<std::int64_t>();
  e.local.device = local[5].get<std::uint64_t>();
  e.local.fileId = local[6].get<std::uint64_t>();
  if (e.sent) {
    // A sent entry must carry exactly the seven values appended by entryJson, ten in all.
    if (j.size() != 10) throw std::out_of_range("sent entry");
    e.kind = kindOf(j[3]);
    e.size = j[4].get<std::uint64_t>();
    e.mtime = j[5].get<std::int64_t>();
    e.mode = j[6].get<std::uint32_t>();
    e.linkTarget = unescapedBytes(j[7].get<std::string>());
    e.readFailed = j[8].get<bool>();
    if (!j[9].is_null()) e.contentHash = j[9].get<std::uint64_t>();
  }
  return {unescapedBytes(j[0].get<std::string>()), std::move(e)};
}

// Why a host name cannot be passed to ssh as the record's: only the letters,
// digits and punctuation of names and addresses, and never a leading "-".
std::optional<std::string> badHost(const std::string& host) {
  // The first character may not be "-", so ssh cannot read the name as an option. The character
  // set allows names, IPv4 addresses and bracketed IPv6 addresses.
  if (host.empty() || host.size() > 255 || host[0] == '-') return "the host name is unusable";
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '_' || c == '[' || c == ']';
    if (!ok) return "the host name is unusable";
  }
  return std::nullopt;
}

std::string recordPath(const std::string& home, const std::string& name) {
  return joinPath(runRecordsFolder(home), name + kRecordSuffix);
}

std::string shownPath(const std::string& home, const std::string& name) {
  return joinPath(runRecordsFolder(home), name + kShownSuffix);
}

std::string basePath(const std::string& home, const std::string& name) {
  return joinPath(runRecordsFolder(home), name + kBaseSuffix);
}

// The text of a file of the records folder, refused when others may change it.
Result<std::string> readPrivate(const std::string& path, std::size_t limit) {
  Result<std::string> text = readWholeFile(path, limit);
  if (!text) return fail("cannot read " + path + ": " + text.error());
  if (std::optional<std::string> why = openToOthers(path))
    return fail("refusing " + path + ": " + *why);
  return text;
}

// Writes text as the file name in the records folder: under a fresh name,
// readable by the user alone, then renamed over name.
Status replaceFile(const std::string& home, const std::string& name, const std::string& text) {
  const std::string folder = runRecordsFolder(home);
  // ~/.korvane is made first, so that runs can then be made inside it.
  Status made = makePrivateFolder(joinPath(home, ".korvane"));
  if (made) made = makePrivateFolder(folder);
  if (!made) return fail("cannot make " + folder + ": " + made.error());
  // The ".part-" temporary name lives in the same folder, so the rename below stays within one
  // folder.
  Result<CreatedFile> created = createUniqueFile(folder, ".part-", "");
  if (!created) return fail("cannot write in " + folder + ": " + created.error());
  const std::string temp = baseName(created->path);
  Status written = writeAll(created->file.get(), text.data(), text.size());
  // The file is closed before the rename, so the renamed file holds everything that was written.
  created->file.reset();
  Result<SafeFolder> open = SafeFolder::open(folder);
  // Of the three failures, a write error is reported first, then a failure to open the folder,
  // then the rename's own.
  Status replaced = !written ? written
                    : !open  ? Status(fail(open.error()))
                             : open->replace(temp, name);
  if (!replaced) {
    // On any failure the temporary file is removed, and a removal error is ignored.
    static_cast<void>(removeFile(created->path));
    return fail("cannot write " + joinPath(folder, name) + ": " + replaced.error());
  }
  return {};
}

// The offset file's number; nothing when it is absent or unusable (one of
// the format before, {"out": N, "err": M}, among them), and the record's own
// offset then stands.
std::optional<std::uint64_t> readShown(const std::string& path) {
  Result<std::string> text = readWholeFile(path, kLongestShown);
  // Unlike readPrivate, a file that is missing, too long or open to others yields nothing here
  // rather than an error. The record's own offset then stands.
  if (!text || openToOthers(path)) return std::nullopt;
  // Parsing with exceptions off yields a discarded value for bad text, which is not an object and
  // so falls to nullopt.
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("output") || !j["output"].is_number_unsigned())
    return std::nullopt;
  return j["output"].get<std::uint64_t>();
}

// The time of the last live sync in the file beside the record; 0 when it is
// absent or unusable.
std::int64_t readSynced(const std::string& path) {
  Result<std::string> text = readWholeFile(path, kLongestShown);
  if (!text || openToOthers(path)) return 0;
  json j = json::parse(*text, nullptr, false);
  // Returns 0 for a missing or bad file, which the header defines as "never synced".
  if (!j.is_object() || !j.contains("at") || !j["at"].is_number_integer()) return 0;
  return j["at"].get<std::int64_t>();
}

std::string syncedPath(const std::string& home, const std::string& name) {
  return joinPath(runRecordsFolder(home), name + kSyncedSuffix);
}

}  // namespace

std::string runRecordsFolder(const std::string& home) {
  return joinPath(joinPath(home, ".korvane"), "runs");
}

std::string runName(const std::string& runDir) {
  // Example: "/tmp/kv_12345_ab12cd34" gives "kv_12345_ab12cd34". A path with no slash is returned
  // whole.
  std::size_t slash = runDir.rfind('/');
  return slash == std::string::npos ? runDir : runDir.substr(slash + 1);
}

std::optional<std::string> badRunName(const std::string& name) {
  const std::string why = "\"" + name +
                          "\" is no run's name (a run is named as its folder on the host, like "
                          "kv_12345_ab12cd34)";
  // The bounds come from "kv_" (3), at least one digit, "_" (1) and eight hex digits: 3+1+1+8 = 13
  // at the least. The upper bound of 20 allows at most seven digits.
  if (name.size() < 13 || name.size() > 20 || !name.starts_with("kv_")) return why;
  // The search starts at index 3 to skip the underscore inside "kv_". underscore == 3 means the
  // digit run is empty.
  std::size_t underscore = name.find('_', 3);
  if (underscore == std::string::npos || underscore == 3 || name.size() - underscore - 1 != 8)
    return why;
  for (std::size_t i = 3; i < underscore; ++i) {
    if (name[i] < '0' || name[i] > '9') return why;
  }
  for (std::size_t i = underscore + 1; i < name.size(); ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return why;
  }
  return std::nullopt;
}

std::string baseText(const UploadManifest& base) {
  json entries = json::array();
  for (const auto& [name, entry] : base.entries) entries.push_back(entryJson(name, entry));
  // One line of compact JSON ending in a line feed: the format tag, the unsent count and the entry
  // arrays.
  return json{{"format", kBaseFormat}, {"unsent", base.unsent}, {"entries", std::move(entries)}}
             .dump() +
         "\n";
}

Result<UploadManifest> parseBase(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("the base is cut short or garbled");
  // The format is checked before any value is read, so another file is refused rather than
  // misread.
  if (!j.is_object() || !j.contains("format") || j["format"] != kBaseFormat)
    return fail("the file is no run base of this program's");
  UploadManifest base;
  try {
    base.unsent = j.at("unsent").get<std::size_t>();
    for (const json& entry : j.at("entries")) base.entries.insert(entryFrom(entry));
  } catch (const std::exception&) {
    return fail("the base lacks a value or holds one of the wrong kind");
  }
  return base;
}

std::string recordText(const RunRecord& record) {
  json j = {{"format", kFormat},
            {"host", record.host},
            {"port", record.port},
            {"runDir", record.runDir},
            {"localTarget", escapedBytes(record.localTarget)},
            {"targetIsFile", record.targetIsFile},
            {"startedAt", record.startedAt},
            {"shown", record.shown}};
  return j.dump() + "\n";
}

Result<RunRecord> parseRecord(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("the record is cut short or garbled");
  // The older format is checked first, so its records get an explanatory error rather than the
  // generic refusal below.
  if (j.is_object() && j.contains("format") && j["format"] == kTwoOffsetsFormat)
    return fail(
        "the record was written by an earlier korvane, whose runs this one cannot follow; fetch "
        "the run's files by hand");
  if (!j.is_object() || !j.contains("format") || j["format"] != kFormat)
    return fail("the file is no run record of this program's");
  RunRecord record;
  try {
    record.host = j.at("host").get<std::string>();
    record.port = j.at("port").get<std::int64_t>();
    record.runDir = j.at("runDir").get<std::string>();
    record.localTarget = unescapedBytes(j.at("localTarget").get<std::string>());
    record.targetIsFile = j.at("targetIsFile").get<bool>();
    record.startedAt = j.at("startedAt").get<std::int64_t>();
    record.shown = j.at("shown").get<std::uint64_t>();
  } catch (const std::exception&) {
    return fail("the record lacks a value or holds one of the wrong kind");
  }
  if (std::optional<std::string> why = badHost(record.host)) return fail(*why);
  if (record.port < 1 || record.port > 65535) return fail("the port is out of range");
  // runDir must be exactly "/tmp/" followed by a valid run name. Any other path, even one ending
  // in a valid name, is refused.
  if (badRunName(runName(record.runDir)) || record.runDir != "/tmp/" + runName(record.runDir))
    return fail("the run folder is no run's");
  // A local target must be non-empty and have a root, such as a leading "/".
  if (record.localTarget.empty() || pathRootLength(record.localTarget) == 0)
    return fail("the local folder is not an absolute path");
  return record;
}

Status writeRunRecord(const std::string& home, const RunRecord& record) {
  const std::string name = runName(record.runDir);
  if (std::optional<std::string> why = badRunName(name)) return fail(*why);
  // A new record clears any offset or sync time left by an earlier record of the same name, which
  // readRunRecord would otherwise lay over it.
  static_cast<void>(removeFile(shownPath(home, name)));
  static_cast<void>(removeFile(syncedPath(home, name)));
  // The base first: a record is never without its base.
  Status written = replaceFile(home, name + kBaseSuffix, baseText(record.sent));
  return written ? replaceFile(home, name + kRecordSuffix, recordText(record)) : written;
}

Status writeShownOffset(const std::string& home, const std::string& name, std::uint64_t shown) {
  if (std::optional<std::string> why = badRunName(name)) return fail(*why);
  return replaceFile(home, name + kShownSuffix, json{{"output", shown}}.dump() + "\n");
}

Status writeSyncedBase(const std::string& home, const std::string& name, const UploadManifest& base,
                       std::int64_t syncedAt) {
  if (std::optional<std::string> why = badRunName(name)) return fail(*why);
  Status written = replaceFile(home, name + kBaseSuffix, baseText(base));
  return written ? replaceFile(home, name + kSyncedSuffix, json{{"at", syncedAt}}.dump() + "\n")
                 : written;
}

Result<RunRecord> readRunRecord(const std::string& home, const std::string& name, bool withBase) {
  if (std::optional<std::string> why = badRunName(name)) return fail(*why);
  const std::string path = recordPath(home, name);
  Result<std::string> text = readPrivate(path, kLongestRecord);
  if (!text) return fail(text.error());
  Result<RunRecord> record = parseRecord(*text);
  if (!record) return fail(path + ": " + record.error());
  if (runName(record->runDir) != name) return fail(path + ": the record is another run's");
  // A valid offset file overrides the offset stored in the record, which is only written when the
  // record is.
  if (std::optional<std::uint64_t> shown = readShown(shownPath(home, name))) record->shown = *shown;
  record->syncedAt = readSynced(syncedPath(home, name));
  // Without the base, listing skips reading the large base file.
  if (!withBase) return record;
  Result<std::string> base = readPrivate(basePath(home, name), kLongestBase);
  if (!base) return fail(base.error());
  Result<UploadManifest> sent = parseBase(*base);
  if (!sent) return fail(basePath(home, name) + ": " + sent.error());
  record->sent = std::move(*sent);
  return record;
}

void removeRunRecord(const std::string& home, const std::string& name) {
  if (badRunName(name)) return;
  static_cast<void>(removeFile(recordPath(home, name)));
  static_cast<void>(removeFile(shownPath(home, name)));
  static_cast<void>(removeFile(syncedPath(home, name)));
  static_cast<void>(removeFile(basePath(home, name)));
}

// Returns nothing when the folder is missing or cannot be listed.
std::vector<std::string> recordedRuns(const std::string& home) {
  Result<std::vector<std::string>> names = listFolder(runRecordsFolder(home));
  if (!names) return {};
  struct Found {
    std::int64_t startedAt;
    std::string name;
  };
  std::vector<Found> found;
  for (const std::string& file : *names) {
    if (!file.ends_with(kRecordSuffix)) continue;
    std::string name = file.substr(0, file.size() - std::string_view(kRecordSuffix).size());
    if (badRunName(name)) continue;
    // Records are read without their bases, only to get their start times.
    Result<RunRecord> record = readRunRecord(home, name, false);
    // An unreadable record sorts as started at 0, which puts it after every readable one in this
    // newest-first order.
    found.push_back({record ? record->startedAt : 0, std::move(name)});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    // Equal times fall back to the name, also in descending order, so the order is fixed.
    return a.startedAt != b.startedAt ? a.startedAt > b.startedAt : a.name > b.name;
  });
  std::vector<std::string> out;
  for (Found& f : found) out.push_back(std::move(f.name));
  return out;
}

}  // namespace korvane
