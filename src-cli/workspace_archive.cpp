#include "workspace_archive.h"

#include <array>
#include <atomic>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tar_writer.h"

namespace {

// A folder's files whose paths hold any of these are not uploaded; tested in
// this order, letter case significant.
constexpr std::array<std::string_view, 3> kLeftOut = {".venv", "node_modules", ".git"};

bool isLeftOut(const std::string& path) {
  for (std::string_view fragment : kLeftOut) {
    if (path.find(fragment) != std::string::npos) return true;
  }
  return false;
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
bool addFile(GzipWriter& out, const std::string& path, std::string name, const FileInfo& info,
             std::atomic<std::uint64_t>* copied = nullptr) {
  UniqueFile file = openForReading(path);
  if (!file.valid()) return true;
  return writeFileMember(out, memberFor(std::move(name), info), file.get(), copied);
}

// A symbolic link becomes a link member holding its target, as tar makes it,
// and is never followed. A target longer than the 100-byte link field would
// need an extended header record of its own, so such a link is left out, as is
// one whose target cannot be read.
bool addLink(GzipWriter& out, const std::string& path, std::string name, const FileInfo& info) {
  std::optional<std::string> target = readLinkTarget(path);
  if (!target || target->size() > 100) return true;
  TarMember member = memberFor(std::move(name), info);
  member.type = TarType::Symlink;
  member.size = 0;
  member.linkTarget = *target;
  return writeHeaderMember(out, member);
}

// Hands each entry below folder that the archive takes to take(path, name,
// info), in the walk's order; name is its path below the root, which prefix
// begins. Folders are entered, not taken; an entry whose walked path holds a
// fragment, or that the ignore rules leave out, is passed over, and so is a
// folder's whole content with it. Stops, returning false, once take does.
template <class Take>
bool walkFolder(const std::string& folder, const std::string& prefix, const IgnoreRules& ignore,
                Take& take) {
  // A folder that cannot be listed contributes nothing.
  std::optional<std::vector<std::string>> names = listFolder(folder);
  if (!names) return true;
  for (const std::string& entry : *names) {
    std::string path = joinPath(folder, entry);
    std::string name = prefix.empty() ? entry : prefix + "/" + entry;
    // An entry that vanished since the listing, or whose status cannot be
    // read, is passed over.
    std::optional<FileInfo> info = fileStatus(path, false);
    if (!info) continue;
    bool isFolder = info->kind == EntryKind::Folder;
    // Every path below a folder whose path holds a fragment holds it too, so
    // skipping the folder whole leaves the archive as it is.
    if (isLeftOut(path) || isIgnored(ignore, name, isFolder)) continue;
    if (!(isFolder ? walkFolder(path, name, ignore, take) : take(path, name, *info))) return false;
  }
  return true;
}

// The member for one entry the walk takes; false once the output has failed.
bool addEntry(GzipWriter& out, const std::string& path, const std::string& name,
              const FileInfo& info, std::atomic<std::uint64_t>* copied) {
  if (info.kind == EntryKind::Regular) return addFile(out, path, name, info, copied);
  if (info.kind == EntryKind::Symlink) return addLink(out, path, name, info);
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
  if (target.kind == EntryKind::Folder && !isLeftOut(absolutePath)) {
    walkFolder(absolutePath, "", ignore, add);
  }
  return total;
}

}  // namespace

void produceArchive(UniqueFile out, const FileInfo& target, const std::string& absolutePath,
                    const ArchiveOptions& options, unsigned workers) {
  TransferMeter* meter = options.meter;
  // Counted, the stream passes through a pipe of its own whose reader counts
  // it on its way into out.
  std::optional<MeteredCopy> counted;
  std::thread sizing;
  std::atomic<bool> stopSizing = false;
  if (meter) {
    std::string error;
    Pipe pipe = makePipe(error);
    if (pipe.write.valid()) {
      counted.emplace(std::move(pipe.read), std::move(out), meter->moved);
      out = std::move(pipe.write);
    }
    try {
      sizing = std::thread(
          [&] { meter->total = contentSize(target, absolutePath, options.ignore, stopSizing); });
    } catch (const std::system_error&) {
      // No total: the indicator shows no share.
    }
  }
  std::atomic<std::uint64_t>* copied = meter ? &meter->done : nullptr;
  {
    GzipWriter gzip(out.get(), workers);
    bool ok = true;
    if (target.kind == EntryKind::Folder) {
      // target follows links, so a folder target that is a symbolic link is
      // archived as the folder it points to: the user named it. The root
      // itself is a folder, skipped whole when its own path holds a fragment.
      auto add = [&](const std::string& path, const std::string& name, const FileInfo& info) {
        return addEntry(gzip, path, name, info, copied);
      };
      if (!isLeftOut(absolutePath)) ok = walkFolder(absolutePath, "", options.ignore, add);
    } else if (target.kind == EntryKind::Regular) {
      ok = addFile(gzip, absolutePath, baseName(absolutePath), target, copied);
    }
    if (ok && writeArchiveEnd(gzip)) gzip.finish();
  }
  out.reset();
  stopSizing = true;
  if (sizing.joinable()) sizing.join();
  // Whether the last bytes reached the reader is the reader's to tell.
  if (counted) static_cast<void>(counted->wait());
}

void produceArchive(UniqueFile out, const FileInfo& target, const std::string& absolutePath,
                    unsigned workers) {
  produceArchive(std::move(out), target, absolutePath, ArchiveOptions{}, workers);
}
