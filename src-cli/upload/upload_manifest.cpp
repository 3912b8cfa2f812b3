/*
 * Looks up, records and compares the entries of an UploadManifest: recordUnsent adds an entry left
 * unsent while counting against the limit, sameAsSent tells an archived entry from the member that
 * went out, and changedSinceUpload tells whether the local entry has moved on since.
 */
#include "upload/upload_manifest.h"

namespace korvane {

const BaseEntry* findBase(const UploadManifest& manifest, const std::string& name) {
  auto at = manifest.entries.find(name);
  return at == manifest.entries.end() ? nullptr : &at->second;
}

bool recordUnsent(UploadManifest& manifest, const std::string& name, const FileInfo& local) {
  if (manifest.unsent >= UploadManifest::kUnsentLimit) return false;
  ++manifest.unsent;
  // A name already present is overwritten in place with sent cleared, and still counts once more
  // toward the limit.
  BaseEntry& base = manifest.entries[name];
  base.local = local;
  base.sent = false;
  return true;
}

bool sameAsSent(const BaseEntry& base, EntryKind kind, std::uint64_t size, std::int64_t mtime,
                std::uint32_t mtimeNsec, std::uint32_t mode, const std::string& linkTarget) {
  if (!base.sent || kind != base.kind) return false;
  if (kind == EntryKind::Symlink) return linkTarget == base.linkTarget;
  if (size != base.size) return false;
  // A read-failed copy matches on size alone; otherwise any nonzero nanoseconds mean the host
  // wrote it, since the upload sent whole seconds.
  return base.readFailed || (mtime == base.mtime && mtimeNsec == 0 && (mode & 0777) == base.mode);
}

bool changedSinceUpload(const BaseEntry& base, const std::optional<FileInfo>& now) {
  if (!now) return true;
  const FileInfo& was = base.local;
  return now->kind != was.kind || now->device != was.device || now->fileId != was.fileId ||
         now->size != was.size || now->mtimeSec != was.mtimeSec ||
         now->mtimeNsec != was.mtimeNsec || now->mode != was.mode;
}

}  // namespace korvane
