// The record of what the upload sent: for each member, what its header said
// and what the local entry was at that moment. The results merge compares with
// it to tell the run's changes from the user's own edits during the run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "os/files.h"

namespace korvane {

struct SentEntry {
  EntryKind kind = EntryKind::Regular;  // Regular or Symlink
  std::uint64_t size = 0;               // as the header announced it
  std::int64_t mtime = 0;               // whole seconds, as the header carried them
  std::string linkTarget;               // links only
  FileInfo local;                       // the local entry's status when it was sent
  // The member holds zeros where the file could not be read or had shrunk:
  // its copy on the host is not the user's file.
  bool readFailed = false;
};

// Filled by the producer on its own thread as each member is written; read by
// the driver only after joining that thread.
struct UploadManifest {
  // By member name: the path below the archive's root with "/" between components.
  std::map<std::string, SentEntry> entries;
};

// The entry sent under name, or null when none was.
const SentEntry* findSent(const UploadManifest& manifest, const std::string& name);

// True when an archived entry of this kind, size, time and link target is the
// very copy that was sent (the host's tar keeps the sent time on the files the
// run did not touch). The upload sends whole seconds, so a time with a
// fraction (a host tar that gives them) is a write of the run's, even within
// the second the local file was saved in. A copy whose read failed on the way
// out counts as sent whatever time it has, as long as its size is the sent
// one: its zeros must never come back over the user's file.
bool sameAsSent(const SentEntry& sent, EntryKind kind, std::uint64_t size, std::int64_t mtime,
                std::uint32_t mtimeNsec, const std::string& linkTarget);

// True when the local entry is no longer the one that was sent: gone, of
// another kind, another entry (identity), or of another size or modification
// time (to the nanosecond).
bool changedSinceSent(const SentEntry& sent, const std::optional<FileInfo>& now);

}  // namespace korvane
