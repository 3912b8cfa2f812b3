// The record of the local target as the upload saw it: for each entry below
// it, sent or not (ignored, or beside a single file), its status at that
// moment, and for each member sent, what its header said and a hash of what
// it carried. The results merge compares with it to tell the run's changes
// from the user's own edits (or another run's) since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "os/files.h"

namespace korvane {

struct BaseEntry {
  FileInfo local;     // the local entry's status at upload, links not followed
  bool sent = false;  // a member went out for it; the fields below are that member's
  EntryKind kind = EntryKind::Regular;  // Regular or Symlink
  std::uint64_t size = 0;               // as the header announced it
  std::int64_t mtime = 0;               // whole seconds, as the header carried them
  std::uint32_t mode = 0;               // the nine permission bits the header carried
  std::string linkTarget;               // links only
  // The member holds zeros where the file could not be read or had shrunk:
  // its copy on the host is not the user's file.
  bool readFailed = false;
  // A hash (ContentHash) of the content a regular member carried, when it
  // carried the whole file.
  std::optional<std::uint64_t> contentHash;
};

// Filled by the producer on its own thread as it walks; read by the driver
// only after joining that thread.
struct UploadManifest {
  // Past this many entries not sent, the rest go unrecorded: the merge then
  // takes them as changed and keeps both copies.
  static constexpr std::size_t kUnsentLimit = 100'000;
  // By name: the path below the target's folder with "/" between components.
  std::map<std::string, BaseEntry> entries;
  std::size_t unsent = 0;
};

// The entry recorded under name, or null when none was.
const BaseEntry* findBase(const UploadManifest& manifest, const std::string& name);

// Records an entry that was looked at but not sent; false once the limit is
// reached (nothing recorded).
bool recordUnsent(UploadManifest& manifest, const std::string& name, const FileInfo& local);

// True when an archived entry of this kind, size, time, mode and link target
// is the very copy that was sent (the host's tar keeps the sent time on the
// files the run did not touch); false for an entry not sent. The upload sends
// whole seconds, so a time with a fraction (a host tar that gives them) is a
// write of the run's, even within the second the local file was saved in. A
// copy whose read failed on the way out counts as sent whatever time or mode
// it has, as long as its size is the sent one: its zeros must never come back
// over the user's file. Content is not compared here: a rewrite that kept size
// and time (a copy that keeps times) is told by the content hash.
bool sameAsSent(const BaseEntry& base, EntryKind kind, std::uint64_t size, std::int64_t mtime,
                std::uint32_t mtimeNsec, std::uint32_t mode, const std::string& linkTarget);

// True when the local entry is no longer the one recorded: gone, of another
// kind, another entry (identity), or of another size, modification time (to
// the nanosecond) or mode.
bool changedSinceUpload(const BaseEntry& base, const std::optional<FileInfo>& now);

}  // namespace korvane
