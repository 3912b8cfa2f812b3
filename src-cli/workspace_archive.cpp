#include "workspace_archive.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tar_writer.h"

namespace {

// A folder's files whose paths hold any of these are not uploaded; tested in
// this order, letter case significant.
constexpr std::array<std::string_view, 3> kLeftOut = {".venv", "node_modules", ".git"};

}  // namespace

bool isLeftOut(const std::string& path) {
  for (std::string_view fragment : kLeftOut) {
    if (path.find(fragment) != std::string::npos) return true;
  }
  return false;
}

namespace {

// What the member's header said and what the local entry was.
void record(UploadManifest* manifest, const TarMember& member, const FileInfo& info,
            bool readFailed) {
  if (!manifest) return;
  SentEntry& sent = manifest->entries[member.name];
  sent.kind = member.type == TarType::Symlink ? EntryKind::Symlink : EntryKind::Regular;
  sent.size = member.size;
  sent.mtime = member.mtime;
  sent.linkTarget = member.linkTarget;
  sent.local = info;
  sent.readFailed = readFailed;
}

TarMember memberFor(std::string name, const FileInfo& info) {
  TarMember member;
  member.name = std::move(name);
  member.mode = info.mode;
  member.size = info.size;
  // To the nearest second, half a second going up.
  member.mtime = info.mtimeSec + (info.mtimeNsec >= 500'000'000 ? 1 : 0);
  return member;
}

// The file is opened before its header goes out: one that cannot be opened is
// left out rather than sent as zeros that the results merge would bring back
// over it. One that then yields fewer bytes than its status said is filled up
// with zeros, one that grew is cut at that size (writeFileMember).
bool addOpenedFile(GzipWriter& out, const Result<UniqueFile>& file, std::string name,
                   const FileInfo& info, UploadManifest* manifest) {
  if (!file) return true;
  TarMember member = memberFor(std::move(name), info);
  bool filled = false;
  bool ok = writeFileMember(out, member, file->get(), &filled);
  record(manifest, member, info, filled);
  return ok;
}

// A file the walk found is read only if it is still the regular file the walk
// looked at: one swapped meanwhile for a link is not followed, and one swapped
// for a named pipe or a device is never read (it could wait forever) nor sent
// as that file's content.
bool addFile(GzipWriter& out, const std::string& path, std::string name, const FileInfo& info,
             UploadManifest* manifest) {
  if (beforeOpeningWalkedFile) beforeOpeningWalkedFile(path);
  return addOpenedFile(out, openFileAsSeen(path, info, false), std::move(name), info, manifest);
}

// A symbolic link becomes a link member holding its target, as tar makes it,
// and is never followed. A target longer than the 100-byte link field would
// need an extended header record of its own, so such a link is left out, as is
// one whose target cannot be read.
bool addLink(GzipWriter& out, const std::string& path, std::string name, const FileInfo& info,
             UploadManifest* manifest) {
  Result<std::string> target = readLinkTarget(path);
  if (!target || target->size() > 100) return true;
  TarMember member = memberFor(std::move(name), info);
  member.type = TarType::Symlink;
  member.size = 0;
  member.linkTarget = *target;
  bool ok = writeHeaderMember(out, member);
  record(manifest, member, info, false);
  return ok;
}

// Archives the contents of folder under the member name prefix; false once the
// output has failed.
bool addFolder(GzipWriter& out, const std::string& folder, const std::string& prefix,
               UploadManifest* manifest) {
  // A folder that cannot be listed contributes nothing.
  Result<std::vector<std::string>> names = listFolder(folder);
  if (!names) return true;
  for (const std::string& entry : *names) {
    std::string path = joinPath(folder, entry);
    std::string name = prefix.empty() ? entry : prefix + "/" + entry;
    // An entry that vanished since the listing, or whose status cannot be
    // read, is passed over.
    Result<FileInfo> info = fileStatus(path, false);
    if (!info) continue;
    bool ok = true;
    if (info->kind == EntryKind::Folder) {
      // Every path below a folder whose path holds a fragment holds it too, so
      // skipping the folder whole leaves the archive as it is.
      if (!isLeftOut(path)) ok = addFolder(out, path, name, manifest);
    } else if (isLeftOut(path)) {
      continue;
    } else if (info->kind == EntryKind::Regular) {
      ok = addFile(out, path, name, *info, manifest);
    } else if (info->kind == EntryKind::Symlink) {
      ok = addLink(out, path, name, *info, manifest);
    }
    // Named pipes, sockets and devices have no content to upload and are
    // never opened (opening a named pipe could wait forever): no member.
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::function<void(const std::string& path)> beforeOpeningWalkedFile;

void produceArchive(UniqueFile out, const FileInfo& target, const std::string& absolutePath,
                    unsigned workers, UploadManifest* manifest) {
  {
    GzipWriter gzip(out.get(), workers);
    bool ok = true;
    if (target.kind == EntryKind::Folder) {
      // target follows links, so a folder target that is a symbolic link is
      // archived as the folder it points to: the user named it. The root
      // itself is a folder, skipped whole when its own path holds a fragment.
      if (!isLeftOut(absolutePath)) ok = addFolder(gzip, absolutePath, "", manifest);
    } else if (target.kind == EntryKind::Regular) {
      // The user named the file, so a link to it is followed, as target was.
      ok = addOpenedFile(gzip, openFileAsSeen(absolutePath, target, true), baseName(absolutePath),
                         target, manifest);
    }
    if (ok && writeArchiveEnd(gzip)) gzip.finish();
  }
  out.reset();
}
