#include "results/results_merge.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "os/files.h"
#include "os/safe_tree.h"
#include "upload/workspace_archive.h"

namespace korvane {

namespace {

// Longer names are no run's output; they are refused rather than held.
constexpr std::size_t kNameLimit = 4096;
// Names remembered for later entries (files written or unchanged that a hard
// link may copy, links refused, local entries kept); past this many in each, memory
// stays bounded whatever the archive holds: hard links are refused, and the
// rest goes unremembered.
constexpr std::size_t kWrittenSetLimit = 100'000;

using Parts = std::vector<std::string>;

// The archived name of the first count parts.
std::string nameOf(const Parts& parts, std::size_t count) {
  return joined(std::span(parts).first(count), "/");
}

// The components of an archived name below the folder; an error names why the
// name cannot be taken there. No components: the folder itself.
Result<Parts> componentsOf(const std::string& name) {
  if (name.size() > kNameLimit) return fail("a name over 4096 bytes");
  if (name.starts_with("/") || pathRootLength(name) > 0) return fail("an absolute name");
  Parts parts;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = std::min(name.find('/', start), name.size());
    std::string part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail("a name holding \"..\"");
    if (std::string why = badEntryName(part); !why.empty()) return fail(why);
    parts.push_back(std::move(part));
  }
  return parts;
}

std::string describeType(char type) {
  switch (type) {
    case '3':
      return "a character device";
    case '4':
      return "a block device";
    case '6':
      return "a named pipe";
    case 'S':
      return "a sparse file";
    case 'V':
      return "a volume label";
    default:
      return std::string("an entry of type '") + (type ? std::string(1, type) : "\\0") + "'";
  }
}

template <class T>
void add(std::vector<T>& list, std::size_t& total, T item) {
  if (list.size() < MergeReport::kReportLimit) list.push_back(std::move(item));
  ++total;
}

// Reads the next chunk of a file's content: a count, 0 at its end.
using Source = std::function<Result<std::size_t>(char*, std::size_t)>;

class Merger {
 public:
  Merger(SafeFolder root, const UploadManifest& sent, MergeReport& report)
      : root_(std::move(root)), sent_(sent), report_(report) {}

  Status entry(TarReader& archive, const TarEntry& e) {
    Result<Parts> parts = componentsOf(e.name);
    if (!parts) return refuse(e.name, parts.error());
    if (parts->empty()) {
      if (e.type == TarEntryType::Folder) return {};
      return refuse(e.name, "an entry in place of the folder itself");
    }
    const std::string name = nameOf(*parts, parts->size());
    if (isLeftOut(name)) {
      ++report_.leftOut;
      return {};
    }
    // On the host, a name below a link went through it.
    for (std::size_t i = 1; i < parts->size(); ++i) {
      std::string above = nameOf(*parts, i);
      if (refusedLinks_.count(above)) return refuse(e.name, "below the refused link " + above);
    }
    refusedLinks_.erase(name);
    switch (e.type) {
      case TarEntryType::Folder: {
        Result<const SafeFolder*> folder = folderAt(*parts, parts->size(), e.name, true);
        return folder ? Status() : Status(Error{folder.error()});
      }
      case TarEntryType::Regular:
        return file(*parts, e,
                    [&](char* buffer, std::size_t size) { return archive.read(buffer, size); });
      case TarEntryType::Symlink:
        return link(*parts, e);
      case TarEntryType::HardLink:
        return hardLink(*parts, e);
      case TarEntryType::Other:
        break;
    }
    return refuse(e.name, describeType(e.typeFlag));
  }

 private:
  Status refuse(const std::string& name, std::string reason) {
    add(report_.refused, report_.refusedTotal, RefusedEntry{name, std::move(reason)});
    return {};
  }
  void kept(const std::string& name) {
    if (keptNames_.size() < kWrittenSetLimit && keptNames_.insert(name).second) {
      add(report_.kept, report_.keptTotal, name);
    }
  }
  void wrote(const std::string& name) { add(report_.written, report_.writtenTotal, name); }

  // True when the local entry may be replaced by the run's: it is the one
  // that was sent and unchanged since, or none was sent and none is there.
  bool replaceable(const SentEntry* sent, const std::optional<FileInfo>& local) {
    if (local && local->kind == EntryKind::Folder) return false;
    if (!sent) return !local;
    return !changedSinceSent(*sent, local);
  }

  // The folder made of the first count parts, entered one name at a time and
  // created where missing; null when the entry named archived cannot go there
  // (reported). explicitFolder: the entry is that folder itself. An error only
  // when the local disk fails. The folder stays valid until the next call.
  Result<const SafeFolder*> folderAt(const Parts& parts, std::size_t count,
                                     const std::string& archived, bool explicitFolder = false) {
    if (count == 0) return &root_;
    std::size_t from = 0;
    const SafeFolder* at = &root_;
    if (cached_ && cachedPath_.size() <= count &&
        std::equal(cachedPath_.begin(), cachedPath_.end(), parts.begin())) {
      if (cachedPath_.size() == count) return &*cached_;
      from = cachedPath_.size();
      at = &*cached_;
    }
    std::optional<SafeFolder> current;
    for (std::size_t i = from; i < count; ++i) {
      const std::string& part = parts[i];
      const std::string name = nameOf(parts, i + 1);
      Result<std::optional<FileInfo>> local = at->status(part);
      if (!local) return Error{local.error()};
      if (*local && (*local)->kind != EntryKind::Folder) {
        // A file or link where the run has a folder: replaced only for a
        // folder entry of its own, never for a name below it, which on the
        // host may have been written through a link.
        const bool named = explicitFolder && i + 1 == count;
        if (!named) {
          const bool isLink = (*local)->kind == EntryKind::Symlink;
          (void)refuse(archived, name + (isLink ? " is a link" : " is not a folder here"));
          return nullptr;
        }
        if (!replaceable(findSent(sent_, name), *local)) {
          kept(name);
          return nullptr;
        }
        if (Status s = at->remove(part); !s) return Error{s.error()};
        *local = std::nullopt;
      }
      if (!*local) {
        if (Status s = at->makeFolder(part); !s) return Error{s.error()};
        wrote(name);
      }
      // A link or file put there since it was looked at is not gone through.
      Result<SafeFolder> next = at->child(part);
      if (!next) {
        (void)refuse(archived, next.error());
        return nullptr;
      }
      current.emplace(std::move(*next));
      at = &*current;
    }
    cached_ = std::move(current);
    cachedPath_.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
    return &*cached_;
  }

  // The folder where the entry at parts goes, when the local entry there may
  // be replaced; null when it may not (reported).
  Result<const SafeFolder*> placeFor(const Parts& parts, const std::string& archived) {
    Result<const SafeFolder*> folder = folderAt(parts, parts.size() - 1, archived);
    if (!folder || !*folder) return folder;
    const std::string name = nameOf(parts, parts.size());
    Result<std::optional<FileInfo>> local = (*folder)->status(parts.back());
    if (!local) return Error{local.error()};
    if (!replaceable(findSent(sent_, name), *local)) {
      kept(name);
      return nullptr;
    }
    return folder;
  }

  // Writes content from source as the file at parts, whole or not at all.
  Status writeFile(const SafeFolder& folder, const Parts& parts, std::uint32_t mode,
                   std::int64_t mtime, const Source& source) {
    Result<NewFile> made = folder.createFile(mode);
    if (!made) return Error{made.error()};
    const std::string name = nameOf(parts, parts.size());
    auto abandon = [&](const std::string& why) -> Status {
      made->file.reset();
      (void)folder.remove(made->name);
      return fail(why);
    };
    char buffer[64 * 1024];
    for (;;) {
      Result<std::size_t> got = source(buffer, sizeof buffer);
      if (!got) return abandon(got.error());
      if (*got == 0) break;
      if (Status written = writeAll(made->file.get(), buffer, *got); !written) {
        return abandon("cannot write " + name + ": " + written.error());
      }
    }
    if (Status s = setModificationTime(made->file.get(), mtime); !s) {
      return abandon(name + ": " + s.error());
    }
    if (!made->file.reset()) return abandon("cannot write " + name);
    if (Status s = folder.replace(made->name, parts.back()); !s) return abandon(s.error());
    wrote(name);
    if (writtenFiles_.size() < kWrittenSetLimit) writtenFiles_.insert(name);
    return {};
  }

  Status file(const Parts& parts, const TarEntry& e, const Source& source) {
    const std::string name = nameOf(parts, parts.size());
    const SentEntry* sent = findSent(sent_, name);
    if (sent && sameAsSent(*sent, EntryKind::Regular, e.size, e.mtime, e.mtimeNsec, "")) {
      ++report_.unchanged;
      if (unchangedFiles_.size() < kWrittenSetLimit) unchangedFiles_.insert(name);
      return {};
    }
    Result<const SafeFolder*> folder = placeFor(parts, e.name);
    if (!folder) return Error{folder.error()};
    if (!*folder) return {};
    return writeFile(**folder, parts, e.mode, e.mtime, source);
  }

  // Why a link at parts holding target could lead anywhere but inside the
  // folder; empty when it cannot.
  Result<std::string> unsafeLink(const Parts& parts, const std::string& target) {
    if (target.empty()) return std::string("an empty link");
    if (target.starts_with("/") || pathRootLength(target) > 0) {
      return std::string("a link to an absolute path");
    }
    Parts resolved(parts.begin(), parts.end() - 1);
    for (std::size_t start = 0; start <= target.size();) {
      std::size_t end = std::min(target.find('/', start), target.size());
      std::string part = target.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (resolved.empty()) return std::string("a link that leads outside the folder");
        resolved.pop_back();
      } else if (std::string why = badEntryName(part); !why.empty()) {
        return "a link holding " + why;
      } else {
        resolved.push_back(part);
      }
    }
    if (isLeftOut(nameOf(resolved, resolved.size()))) {
      return std::string("a link into .git, .venv or node_modules");
    }
    // Through the folders that exist now, none of them a link.
    std::optional<SafeFolder> current;
    const SafeFolder* at = &root_;
    for (std::size_t i = 0; i < resolved.size(); ++i) {
      Result<std::optional<FileInfo>> local = at->status(resolved[i]);
      if (!local) return Error{local.error()};
      if (!*local) break;
      if ((*local)->kind == EntryKind::Symlink) {
        return "a link through the link " + nameOf(resolved, i + 1);
      }
      if ((*local)->kind != EntryKind::Folder) break;
      Result<SafeFolder> next = at->child(resolved[i]);
      if (!next) return "a link through " + nameOf(resolved, i + 1) + ": " + next.error();
      current.emplace(std::move(*next));
      at = &*current;
    }
    return std::string();
  }

  Status link(const Parts& parts, const TarEntry& e) {
    const std::string name = nameOf(parts, parts.size());
    const SentEntry* sent = findSent(sent_, name);
    if (sent && sameAsSent(*sent, EntryKind::Symlink, 0, e.mtime, e.mtimeNsec, e.linkTarget)) {
      ++report_.unchanged;
      return {};
    }
    Result<std::string> unsafe = unsafeLink(parts, e.linkTarget);
    if (!unsafe) return Error{unsafe.error()};
    if (!unsafe->empty()) {
      if (refusedLinks_.size() < kWrittenSetLimit) refusedLinks_.insert(name);
      return refuse(e.name, *unsafe);
    }
    Result<const SafeFolder*> folder = placeFor(parts, e.name);
    if (!folder) return Error{folder.error()};
    if (!*folder) return {};
    Result<std::string> made = (*folder)->createLink(e.linkTarget);
    if (!made) return refuse(e.name, made.error());
    if (Status s = (*folder)->replace(*made, parts.back()); !s) {
      (void)(*folder)->remove(*made);
      return Error{s.error()};
    }
    wrote(name);
    return {};
  }

  Status hardLink(const Parts& parts, const TarEntry& e) {
    Result<Parts> target = componentsOf(e.linkTarget);
    if (!target || target->empty()) return refuse(e.name, "a hard link to a name outside");
    const std::string targetName = nameOf(*target, target->size());
    // The local copy holds what the host's does: this merge wrote it, or it
    // came back unchanged and has not changed here since.
    const bool unchanged = unchangedFiles_.count(targetName) > 0;
    if (!writtenFiles_.count(targetName) && !unchanged) {
      return refuse(e.name, "a hard link to " + targetName + ", which this merge did not write");
    }
    Result<const SafeFolder*> from = folderAt(*target, target->size() - 1, e.name);
    if (!from) return Error{from.error()};
    if (!*from) return {};
    Result<UniqueFile> original = (*from)->openFile(target->back());
    if (!original) return refuse(e.name, original.error());
    Result<std::optional<FileInfo>> info = (*from)->status(target->back());
    if (!info) return Error{info.error()};
    if (unchanged && changedSinceSent(*findSent(sent_, targetName), *info)) {
      return refuse(e.name, "a hard link to " + targetName + ", which changed here");
    }
    TarEntry copy = e;
    copy.mode = *info ? (*info)->mode : 0644;
    copy.mtime = *info ? (*info)->mtimeSec : e.mtime;
    copy.size = *info ? (*info)->size : 0;
    NativeFile in = original->get();
    return file(parts, copy, [in](char* buffer, std::size_t size) -> Result<std::size_t> {
      std::int64_t got = readSome(in, buffer, size);
      if (got < 0) return fail("cannot read the file a hard link names");
      return static_cast<std::size_t>(got);
    });
  }

  SafeFolder root_;
  const UploadManifest& sent_;
  MergeReport& report_;
  // The folder of the last entry, for the next one, which is most often in it.
  Parts cachedPath_;
  std::optional<SafeFolder> cached_;
  std::set<std::string> writtenFiles_;
  std::set<std::string> unchangedFiles_;  // came back as they were sent
  // Local entries kept, each reported once.
  std::set<std::string> keptNames_;
  // Links refused: the entries below them are too.
  std::set<std::string> refusedLinks_;
};

// A name for the console: control characters and backslashes escaped, cut to
// 200 bytes.
std::string shown(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  std::string_view rest = std::string_view(name).substr(0, 200);
  while (!rest.empty()) {
    char32_t c = 0;
    std::size_t length = decodeUtf8(rest, c);
    // Bytes that are no UTF-8 and the C0 and C1 controls could each move the
    // cursor or colour the console on some terminal.
    if (length == 0 || c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      for (std::size_t i = 0; i < std::max<std::size_t>(length, 1); ++i) {
        auto byte = static_cast<unsigned char>(rest[i]);
        out += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
      }
      rest.remove_prefix(std::max<std::size_t>(length, 1));
      continue;
    }
    out += c == '\\' ? std::string("\\\\") : std::string(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  return name.size() > 200 ? out + "..." : out;
}

}  // namespace

Status mergeResults(TarReader& archive, const UploadManifest& sent, const std::string& localTarget,
                    MergeReport& report) {
  Result<SafeFolder> root = SafeFolder::open(localTarget);
  if (!root) return Error{root.error()};
  Merger merger(std::move(*root), sent, report);
  for (;;) {
    Result<std::optional<TarEntry>> next = archive.next();
    if (!next) return Error{next.error()};
    if (!*next) return {};
    if (Status s = merger.entry(archive, **next); !s) return s;
  }
}

std::string mergeReportLines(const MergeReport& report) {
  std::string out;
  if (report.keptTotal > 0) {
    out += "Kept your own changes, not the run's copies:";
    for (std::size_t i = 0; i < report.kept.size() && i < 10; ++i) {
      out += (i ? ", " : " ") + shown(report.kept[i]);
    }
    if (report.keptTotal > 10) out += " and " + std::to_string(report.keptTotal - 10) + " more";
    out += "\n";
  }
  for (std::size_t i = 0; i < report.refused.size() && i < 10; ++i) {
    out +=
        "Refused " + shown(report.refused[i].path) + ": " + shown(report.refused[i].reason) + "\n";
  }
  if (report.refusedTotal > 10) {
    out += "Refused " + std::to_string(report.refusedTotal - 10) + " more entries\n";
  }
  if (report.leftOut > 0) {
    out +=
        "Left out " + std::to_string(report.leftOut) + " entries in .git, .venv or node_modules\n";
  }
  return out;
}

}  // namespace korvane
