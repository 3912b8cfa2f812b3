/*
 * Tests how a RunRecord becomes text and back, how it is stored under a home folder, updated and
 * removed, and which texts and names are refused. sample() sets fields away from their defaults
 * and uses entry names and targets that are raw bytes, not valid UTF-8, with '%' signs, so
 * expectSame can catch a field lost on the way. Each refusal case edits one substring of the good
 * text and expects parseRecord or parseBase to fail with a named reason. badRunName decides which
 * run names may reach a path.
 */
#include "run/run_record.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "os/files.h"
#include "test_support.h"

namespace korvane {

namespace {

// Fields are set away from their defaults so that a field dropped in writing or reading shows as a
// mismatch in expectSame. syncedAt is left unset and is expected back as 0.
RunRecord sample() {
  RunRecord record;
  record.host = "gpu-7.example";
  record.port = 2222;
  record.runDir = "/tmp/kv_12345_ab12cd34";
  record.localTarget = absolutePath("project");
  record.startedAt = 1700000000;
  record.shown = 17;
  record.targetIsFile = true;
  record.sent.unsent = 4;
  BaseEntry file;
  file.sent = true;
  file.mode = 0640;
  file.contentHash = 0xfedcba9876543210u;
  file.size = 5;
  file.mtime = 1699999999;
  file.local = {EntryKind::Regular, 0644, 5, 1699999999, 123456789, 2049, 77};
  BaseEntry link;
  link.sent = true;
  link.kind = EntryKind::Symlink;
  // This target is replaced two lines down, so only the byte-holding target is stored.
  link.linkTarget = "../data";
  link.readFailed = true;
  // Names are bytes: invalid UTF-8 and "%" come back as they were.
  link.linkTarget = "../d\xff%41";
  // The '%' in the target is written into the record text as "50%25". The refusal case that cuts
  // this to "50%2" relies on that.
  record.localTarget += "/caf\xe9 50%";
  record.sent.entries = {
      {"main.py", file}, {"sub/é data", link}, {"bytes-\xff\xfe%2", file}, {"ignored.log", {}}};
  return record;
}

void expectSame(const RunRecord& a, const RunRecord& b) {
  EXPECT_EQ(a.host, b.host);
  EXPECT_EQ(a.port, b.port);
  EXPECT_EQ(a.runDir, b.runDir);
  EXPECT_EQ(a.localTarget, b.localTarget);
  EXPECT_EQ(a.startedAt, b.startedAt);
  EXPECT_EQ(a.shown, b.shown);
  EXPECT_EQ(a.targetIsFile, b.targetIsFile);
  EXPECT_EQ(a.sent.unsent, b.sent.unsent);
  ASSERT_EQ(a.sent.entries.size(), b.sent.entries.size());
  // Names are looked up in b rather than compared in order. Together with the size check above,
  // this means both records hold the same names.
  for (const auto& [name, e] : a.sent.entries) {
    const BaseEntry* other = findBase(b.sent, name);
    ASSERT_NE(other, nullptr) << name;
    EXPECT_EQ(e.sent, other->sent);
    EXPECT_EQ(e.mode, other->mode);
    EXPECT_EQ(e.contentHash, other->contentHash);
    EXPECT_EQ(e.kind, other->kind);
    EXPECT_EQ(e.size, other->size);
    EXPECT_EQ(e.mtime, other->mtime);
    EXPECT_EQ(e.linkTarget, other->linkTarget);
    EXPECT_EQ(e.readFailed, other->readFailed);
    // Only local's kind, mode, mtimeNsec, device and fileId are compared. Its size and whole
    // seconds are not.
    EXPECT_EQ(e.local.kind, other->local.kind);
    EXPECT_EQ(e.local.mode, other->local.mode);
    EXPECT_EQ(e.local.mtimeNsec, other->local.mtimeNsec);
    EXPECT_EQ(e.local.device, other->local.device);
    EXPECT_EQ(e.local.fileId, other->local.fileId);
  }
}

}  // namespace

// A record written comes back as it was, with the offsets and the base of
// a live sync written beside it later, and goes once removed; nothing of it
// names the token.
TEST(RunRecord, RoundTripsWithTheOffsetsShownAndTheSyncedBaseLast) {
  TempFolder home;
  // A token file sits in the home folder so the check below can show the record text does not copy
  // it.
  writeFile(home.file(".korvane/.kv_token"), "secret-token\n");
  const RunRecord record = sample();
  ASSERT_TRUE(writeRunRecord(home.path(), record));
  Result<RunRecord> read = readRunRecord(home.path(), "kv_12345_ab12cd34");
  ASSERT_TRUE(read) << read.error();
  expectSame(record, *read);

  // The offset goes to its own .shown file. When that file holds a plain number, a read takes
  // shown from it rather than from the record: 4096 instead of 17.
  ASSERT_TRUE(writeShownOffset(home.path(), "kv_12345_ab12cd34", 4096));
  read = readRunRecord(home.path(), "kv_12345_ab12cd34");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->shown, 4096u);
  // Offsets of the format before, one for each output, are not read as one.
  writeFile(joinPath(runRecordsFolder(home.path()), "kv_12345_ab12cd34.shown"),
            "{\"out\":4096,\"err\":12}\n", 0600);
  read = readRunRecord(home.path(), "kv_12345_ab12cd34");
  ASSERT_TRUE(read) << read.error();
  // With the .shown file in the older two-field form, the value from the record itself, 17, is
  // kept.
  EXPECT_EQ(read->shown, record.shown);
  EXPECT_FALSE(contains(recordText(*read), "secret-token"));
  // recordedRuns lists run names, not file names, so the .json, .shown and .base files of one run
  // count once.
  EXPECT_EQ(recordedRuns(home.path()), std::vector<std::string>{"kv_12345_ab12cd34"});
  EXPECT_EQ(read->syncedAt, 0);

  RunRecord synced = *read;
  BaseEntry placed;
  placed.sent = true;
  placed.size = 9;
  placed.local = {EntryKind::Regular, 0600, 9, 1700000100, 5, 2049, 78};
  synced.sent.entries["out/ckpt.pt"] = placed;
  synced.syncedAt = 1700000101;
  // The base and sync time are written without the record. Reading back must give the earlier
  // record with the new entry and syncedAt.
  ASSERT_TRUE(writeSyncedBase(home.path(), "kv_12345_ab12cd34", synced.sent, synced.syncedAt));
  read = readRunRecord(home.path(), "kv_12345_ab12cd34");
  ASSERT_TRUE(read) << read.error();
  expectSame(synced, *read);
  EXPECT_EQ(read->syncedAt, 1700000101);

  // Removal must take every file of the run, since the records folder is expected to be empty
  // afterwards.
  removeRunRecord(home.path(), "kv_12345_ab12cd34");
  EXPECT_TRUE(recordedRuns(home.path()).empty());
  EXPECT_FALSE(readRunRecord(home.path(), "kv_12345_ab12cd34"));
  Result<std::vector<std::string>> left = listFolder(runRecordsFolder(home.path()));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << joined(*left, " ");
}

// What is no record, or no base, is refused, with the reason: a file cut
// short, another program's, a later format, values that could reach ssh or a
// path as something else.
TEST(RunRecord, RefusesWhatIsNoUsableRecord) {
  const RunRecord record = sample();
  // with replaces the first occurrence of from and fails the test when from is absent. This way a
  // case whose edit no longer applies cannot pass unchanged.
  auto with = [](std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Every record case starts from this well-formed text. The edits look for the format tag,
  // "\"port\":2222", the host and the run folder in it.
  const std::string good = recordText(record);
  const struct {
    std::string text;
    std::string reason;
  } records[] = {
      {good.substr(0, good.size() / 2), "cut short"},
      {"", "cut short"},
      {R"({"name":"x"})", "no run record"},
      {with(good, "korvane-run-record-2", "korvane-run-record-3"), "no run record"},
      // The format before kept an offset for each output: its runs are not
      // followed from a number that means something else now.
      {with(with(good, "korvane-run-record-2", "korvane-run-record-1"), "\"shown\":17",
            "\"outShown\":17,\"errShown\":3"),
       "earlier korvane"},
      {with(good, "\"port\":2222", "\"port\":\"2222\""), "wrong kind"},
      {with(good, "\"port\":2222", "\"port\":0"), "port"},
      {with(good, "\"gpu-7.example\"", "\"-oProxyCommand=x\""), "host name"},
      {with(good, "\"gpu-7.example\"", "\"a b\""), "host name"},
      {with(good, "/tmp/kv_12345_ab12cd34", "/tmp/../etc"), "run folder"},
      {with(good, "/tmp/kv_12345_ab12cd34", "/home/kv_12345_ab12cd34"), "run folder"},
      {with(good, "50%25", "50%2"), "wrong kind"},
  };
  // Each text must be refused and its error must name the expected reason, so a refusal for some
  // other cause does not pass.
  for (const auto& c : records) {
    Result<RunRecord> read = parseRecord(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(contains(read.error(), c.reason)) << read.error();
  }
  // The base is encoded on its own. In it, the link target's 0xff byte and its '%' appear as %ff
  // and %25, which is the spot the escape case damages.
  const std::string base = baseText(record.sent);
  const struct {
    std::string text;
    std::string reason;
  } bases[] = {
      {base.substr(0, base.size() - 9), "cut short"},
      {with(base, "korvane-run-base-1", "korvane-run-base-2"), "no run base"},
      {with(base, "[1,420,5,", "[9,420,5,"), "wrong kind"},
      {with(base, "%ff%2541", "%f%2541"), "wrong kind"},
      {with(base, ",true,[", ",true,7,["), "wrong kind"},
  };
  for (const auto& c : bases) {
    Result<UploadManifest> read = parseBase(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(contains(read.error(), c.reason)) << read.error();
  }
}

// Names are checked before they reach a path: only a run folder's own name.
TEST(RunRecord, OnlyARunsOwnNameIsAName) {
  for (const char* name : {"kv_12345_ab12cd34", "kv_0_00000000"}) {
    EXPECT_EQ(badRunName(name), std::nullopt) << name;
  }
  // These reject a missing number, upper case, a seven-character tail, separators, "..", a suffix
  // and a different prefix.
  for (const char* name :
       {"", "kv__ab12cd34", "kv_12_AB12CD34", "kv_12_ab12cd3", "../kv_1_ab12cd34", "kv_1/_ab12cd34",
        "kv_1_ab12cd34/..", "kv_1_ab12cd34.json", "x_1_ab12cd34"}) {
    EXPECT_NE(badRunName(name), std::nullopt) << name;
  }
  TempFolder home;
  // A name that climbs out of the records folder is refused rather than read.
  EXPECT_FALSE(readRunRecord(home.path(), "../../etc/passwd"));
}

}  // namespace korvane
