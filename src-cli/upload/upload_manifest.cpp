#include "upload/upload_manifest.h"

namespace korvane {

const SentEntry* findSent(const UploadManifest& manifest, const std::string& name) {
  auto at = manifest.entries.find(name);
  return at == manifest.entries.end() ? nullptr : &at->second;
}

bool sameAsSent(const SentEntry& sent, EntryKind kind, std::uint64_t size, std::int64_t mtime,
                std::uint32_t mtimeNsec, const std::string& linkTarget) {
  if (kind != sent.kind) return false;
  if (kind == EntryKind::Symlink) return linkTarget == sent.linkTarget;
  return size == sent.size && ((mtime == sent.mtime && mtimeNsec == 0) || sent.readFailed);
}

bool changedSinceSent(const SentEntry& sent, const std::optional<FileInfo>& now) {
  if (!now) return true;
  const FileInfo& was = sent.local;
  return now->kind != was.kind || now->device != was.device || now->fileId != was.fileId ||
         now->size != was.size || now->mtimeSec != was.mtimeSec || now->mtimeNsec != was.mtimeNsec;
}

}  // namespace korvane
