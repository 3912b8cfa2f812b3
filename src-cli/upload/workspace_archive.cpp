#include "upload/workspace_archive.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "archive/tar_writer.h"
#include "upload/link_target.h"

namespace korvane {

namespace {

// The folder names whose entries below the target are not uploaded, letter
// case significant.
constexpr std::array<std::string_view, 3> kLeftOut = {".venv", "node_modules", ".git"};

}  // namespace

bool isLeftOut(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    for (std::string_view left : kLeftOut) {
      if (part == left) return true;
    }
    start = end + 1;
  }
  return false;
}

namespace {

// What the member's header said, what the local entry was and, when the whole
// file went out, the hash of its content.
void record(UploadManifest* manifest, const TarMember& member, const FileInfo& info,
            bool readFailed, const ContentHash* hash) {
  if (!manifest) return;
  BaseEntry& sent = manifest->entries[member.name];
  sent.sent = true;
  sent.kind = member.type == TarType::Symlink ? EntryKind::Symlink : EntryKind::Regular;
  sent.size = member.size;
  sent.mtime = member.mtime;
  sent.mode = member.mode & 0777;
  sent.linkTarget = member.linkTarget;
  sent.local = info;
  sent.readFailed = readFailed;
  if (hash && !readFailed) sent.contentHash = hash->value();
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
// Where the members go, and what records and counts them.
struct Sink {
  GzipWriter& out;
  UploadManifest* manifest;
  std::atomic<std::uint64_t>* copied;
};

bool addOpenedFile(Sink& sink, const Result<UniqueFile>& file, std::string name,
                   const FileInfo& info) {
  if (!file) return true;
  TarMember member = memberFor(std::move(name), info);
  bool filled = false;
  ContentHash hash;
  bool ok = writeFileMember(sink.out, member, file->get(), &filled, sink.copied,
                            sink.manifest ? &hash : nullptr);
  record(sink.manifest, member, info, filled, &hash);
  return ok;
}

// A file the walk found is read only if it is still the regular file the walk
// looked at: one swapped meanwhile for a link is not followed, and one swapped
// for a named pipe or a device is never read (it could wait forever) nor sent
// as that file's content.
bool addFile(Sink& sink, const std::string& path, std::string name, const FileInfo& info) {
  if (beforeOpeningWalkedFile) beforeOpeningWalkedFile(path);
  return addOpenedFile(sink, openFileAsSeen(path, info, false), std::move(name), info);
}

// A symbolic link becomes a link member and is never followed. Its target is
// stored relative to the link with "/" between names (portableLinkTarget); a
// link that points outside the workspace, or whose target cannot be read, is
// left out.
bool addLink(Sink& sink, const std::string& path, std::string name, const FileInfo& info) {
  Result<std::string> text = readLinkTarget(path);
  if (!text) return true;
  Result<std::string> target = portableLinkTarget(path, name, *text);
  if (!target) return true;
  TarMember member = memberFor(std::move(name), info);
  member.type = TarType::Symlink;
  member.size = 0;
  member.linkTarget = *target;
  bool ok = writeHeaderMember(sink.out, member);
  record(sink.manifest, member, info, false, nullptr);
  return ok;
}

// A folder the walk took: one with nothing below it to send. Its member is
// not recorded in the manifest, which holds files and links.
bool addFolder(Sink& sink, std::string name, const FileInfo& info) {
  TarMember member = memberFor(std::move(name) + "/", info);
  member.type = TarType::Folder;
  member.size = 0;
  return writeHeaderMember(sink.out, member);
}

// What the walk of a folder found below it.
enum class Below { Unlisted, Empty, Taken };

// Hands each entry below folder that the archive takes to take(path, name,
// info), in the walk's order; name is its path below the root, which prefix
// begins. Folders are entered; one that the walk listed and took nothing
// below is taken itself (an empty folder). An entry whose name isLeftOut is
// passed over, and so is a folder's whole content with it; one that the
// ignore rules leave out goes to passed(path, name, info) instead. Sets below
// to what it found. Stops, returning false, once take does.
template <class Take, class Pass>
bool walkFolder(const std::string& folder, const std::string& prefix, const IgnoreRules& ignore,
                Take& take, Pass& passed, Below& below) {
  below = Below::Unlisted;
  // A folder that cannot be listed contributes nothing.
  Result<std::vector<std::string>> names = listFolder(folder);
  if (!names) return true;
  below = Below::Empty;
  for (const std::string& entry : *names) {
    std::string path = joinPath(folder, entry);
    std::string name = prefix.empty() ? entry : prefix + "/" + entry;
    // An entry that vanished since the listing, or whose status cannot be
    // read, is passed over.
    Result<FileInfo> info = fileStatus(path, false);
    if (!info) continue;
    bool isFolder = info->kind == EntryKind::Folder;
    // Every name below a left-out folder holds its component too, so
    // skipping the folder whole leaves the archive as it is.
    if (isLeftOut(name)) continue;
    if (isIgnored(ignore, name, isFolder)) {
      passed(path, name, *info);
      continue;
    }
    Below inside = Below::Taken;
    if (isFolder && !walkFolder(path, name, ignore, take, passed, inside)) return false;
    if (inside == Below::Empty || !isFolder) {
      if (!take(path, name, *info)) return false;
      inside = Below::Taken;
    }
    if (inside == Below::Taken) below = Below::Taken;
  }
  return true;
}

// Records the entry at path and, for a folder, everything below it that no
// name leaves out, as the upload's base without sending it; stops at the
// manifest's limit.
void recordBase(UploadManifest& manifest, const std::string& path, const std::string& name,
                const FileInfo& info) {
  if (isLeftOut(name)) return;
  if (info.kind != EntryKind::Folder) {
    recordUnsent(manifest, name, info);
    return;
  }
  Result<std::vector<std::string>> names = listFolder(path);
  if (!names) return;
  for (const std::string& entry : *names) {
    if (manifest.unsent >= UploadManifest::kUnsentLimit) return;
    std::string below = joinPath(path, entry);
    if (Result<FileInfo> status = fileStatus(below, false)) {
      recordBase(manifest, below, name + "/" + entry, *status);
    }
  }
}

// The base of a single file's neighbours: every entry beside it and below
// them, but those whose names begin with a dot, which the merge never writes
// there.
void recordNeighbours(UploadManifest& manifest, const std::string& file) {
  const std::string folder = parentFolder(file);
  Result<std::vector<std::string>> names = listFolder(folder);
  if (!names) return;
  for (const std::string& entry : *names) {
    if (entry.starts_with(".") || entry == baseName(file)) continue;
    std::string path = joinPath(folder, entry);
    if (Result<FileInfo> status = fileStatus(path, false))
      recordBase(manifest, path, entry, *status);
  }
}

// The member for one entry the walk takes; false once the output has failed.
bool addEntry(Sink& sink, const std::string& path, const std::string& name, const FileInfo& info) {
  if (info.kind == EntryKind::Regular) return addFile(sink, path, name, info);
  if (info.kind == EntryKind::Symlink) return addLink(sink, path, name, info);
  if (info.kind == EntryKind::Folder) return addFolder(sink, name, info);
  // Named pipes, sockets and devices have no content to upload and are
  // never opened (opening a named pipe could wait forever): no member.
  return true;
}

// The content size of the files the archive of target will hold, as the walk
// finds them now; stops early, with what it has, once stop is set.
std::uint64_t contentSize(const FileInfo& target, const std::string& absolutePath,
                          const IgnoreRules& ignore, const std::atomic<bool>& stop) {
  if (target.kind == EntryKind::Regular) return target.size;
  std::uint64_t total = 0;
  auto add = [&](const std::string&, const std::string&, const FileInfo& info) {
    if (info.kind == EntryKind::Regular) total += info.size;
    return !stop;
  };
  auto pass = [](const std::string&, const std::string&, const FileInfo&) {};
  if (target.kind == EntryKind::Folder) {
    Below below;
    walkFolder(absolutePath, "", ignore, add, pass, below);
  }
  return total;
}

}  // namespace

std::function<void(const std::string& path)> beforeOpeningWalkedFile;

void produceArchive(UniqueFile out, const FileInfo& target, const std::string& absolutePath,
                    const ArchiveOptions& options) {
  TransferMeter* meter = options.meter;
  // Counted, the stream passes through a pipe of its own whose reader counts
  // it on its way into out.
  std::optional<MeteredCopy> counted;
  std::thread sizing;
  std::atomic<bool> stopSizing = false;
  if (meter) {
    if (Result<Pipe> pipe = makePipe()) {
      counted.emplace(std::move(pipe->read), std::move(out), meter->moved);
      out = std::move(pipe->write);
    }
    try {
      sizing = std::thread(
          [&] { meter->total = contentSize(target, absolutePath, options.ignore, stopSizing); });
    } catch (const std::system_error&) {
      // No total: the indicator shows no share.
    }
  }
  {
    GzipWriter gzip(out.get(), {options.workers, {}, chooseDeflateLevel});
    Sink sink{gzip, options.manifest, meter ? &meter->done : nullptr};
    bool ok = true;
    if (target.kind == EntryKind::Folder) {
      // target follows links, so a folder target that is a symbolic link is
      // archived as the folder it points to: the user named it. Only the
      // names below it are tested, so a target inside a .git is uploaded.
      auto add = [&](const std::string& path, const std::string& name, const FileInfo& info) {
        return addEntry(sink, path, name, info);
      };
      auto pass = [&](const std::string& path, const std::string& name, const FileInfo& info) {
        if (options.manifest) recordBase(*options.manifest, path, name, info);
      };
      Below below;
      ok = walkFolder(absolutePath, "", options.ignore, add, pass, below);
    } else if (target.kind == EntryKind::Regular) {
      // The user named the file, so a link to it is followed, as target was.
      ok = addOpenedFile(sink, openFileAsSeen(absolutePath, target, true), baseName(absolutePath),
                         target);
      if (options.manifest) recordNeighbours(*options.manifest, absolutePath);
    }
    if (ok && writeArchiveEnd(gzip)) gzip.finish();
  }
  out.reset();
  stopSizing = true;
  if (sizing.joinable()) sizing.join();
  // A sizing walk stopped early by the producer's end counted less than was
  // sent: what was sent is the total then.
  if (meter) meter->total = std::max<std::uint64_t>(meter->total, meter->done);
  // Whether the last bytes reached the reader is the reader's to tell.
  if (counted) static_cast<void>(counted->wait());
}

void produceArchive(UniqueFile out, const FileInfo& target, const std::string& absolutePath,
                    unsigned workers, UploadManifest* manifest) {
  ArchiveOptions options;
  options.workers = workers;
  options.manifest = manifest;
  produceArchive(std::move(out), target, absolutePath, options);
}

}  // namespace korvane
