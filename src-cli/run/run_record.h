// The record this machine keeps of each workspace run while the run is on its
// GPU host, so that a later korvane can rejoin it (korvane --attach) or list
// it (korvane --runs): where the run is, where its results go, what was
// uploaded (the merge's base) and how much of its output has been shown.
// Records live in ~/.korvane/runs/ (a folder only the user may enter), one
// file per run named after its remote folder, readable by the user alone, and
// never hold the token. Each file is written whole under a fresh name and
// renamed into place, so a reader sees an old record or a new one, never a
// mix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "upload/upload_manifest.h"

namespace korvane {

struct RunRecord {
  std::string host;            // the GPU host, as the ticket named it
  std::int64_t port = 0;       // its ssh port
  std::string runDir;          // the run's remote folder, "/tmp/" and its name
  std::string localTarget;     // the local folder the results are merged into
  bool targetIsFile = false;   // the target was a file in that folder
  std::int64_t startedAt = 0;  // seconds since 1970, when the record was made
  UploadManifest sent;         // the upload's record of the local entries: the merge's base
  // The bytes of the run's output file (both outputs' records) shown so far.
  std::uint64_t shown = 0;
  // Seconds since 1970 when results last came back while the run went on; 0
  // for never.
  std::int64_t syncedAt = 0;
};

// The folder of the records: .korvane/runs in home.
std::string runRecordsFolder(const std::string& home);

// The run's name: the last component of its remote folder (kv_12345_ab12cd34).
std::string runName(const std::string& runDir);

// Why text is no run's name ("kv_", digits, "_", eight lower-case hexadecimal
// digits), nothing when it is one.
std::optional<std::string> badRunName(const std::string& name);

// The record without its base as the text of its file, and back: an error for
// a text that is cut short, is no record of this program's, or holds a value
// that cannot be used (a host or folder that could be read as something else).
// A record of the format before the output's records (which kept two offsets,
// one for each output, and whose runs follow files this program does not
// read) is refused, and the error says so.
std::string recordText(const RunRecord& record);
Result<RunRecord> parseRecord(const std::string& text);

// The base as the text of the file beside the record, and back (large for a
// large upload, so kept apart: listing the runs never reads it).
std::string baseText(const UploadManifest& base);
Result<UploadManifest> parseBase(const std::string& text);

// Writes the record (its offsets included), making the folder when needed.
Status writeRunRecord(const std::string& home, const RunRecord& record);

// Writes how much of the run's output has been shown beside its record, a
// small file that changes while the run goes on; the record itself stays.
// One written by the format before is not read: the record's own offset
// stands.
Status writeShownOffset(const std::string& home, const std::string& name, std::uint64_t shown);

// After a live sync: the base that later merges compare with, each entry
// that came back recorded as placed, and when it came (seconds since 1970),
// beside the record, whose own base it replaces.
Status writeSyncedBase(const std::string& home, const std::string& name, const UploadManifest& base,
                       std::int64_t syncedAt);

// The record of the run name, with the offset shown last, the last sync's
// time, and its base when withBase: an error when there is none, or it is
// unusable (and why), or a file of it is open to others.
Result<RunRecord> readRunRecord(const std::string& home, const std::string& name,
                                bool withBase = true);

// Removes the run's record, base, offsets and sync time. Best effort.
void removeRunRecord(const std::string& home, const std::string& name);

// The names of the runs with records, newest first (by the time their
// records were made; records that cannot be read last).
std::vector<std::string> recordedRuns(const std::string& home);

}  // namespace korvane
