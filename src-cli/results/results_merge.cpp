#include "results/results_merge.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "base/content_hash.h"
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
// link may copy, links refused, names placed where case folds), in bytes; past
// this, memory stays bounded whatever the archive holds: hard links are
// refused, and the rest goes unremembered. With the report's lists, the held
// file and the reader's buffers the merge stays below 64 MiB.
constexpr std::size_t kRememberedBytes = 24 << 20;
// A file that may be the copy that was sent is held in memory up to this
// size, so that one which is leaves its folder untouched.
constexpr std::size_t kHeldLimit = 1 << 20;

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
    if (auto why = badEntryName(part)) return fail(*why);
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

// Why a link target could climb out through a link: a ".." after a name,
// which the system takes from wherever that name leads; empty when none is.
std::string dotDotAfterName(const std::string& target) {
  bool named = false;
  for (std::size_t start = 0; start <= target.size();) {
    std::size_t end = std::min(target.find('/', start), target.size());
    std::string_view part(target.data() + start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      named = true;
    } else if (named) {
      return "a link holding \"..\" after a name";
    }
  }
  return "";
}

class Merger {
 public:
  Merger(SafeFolder root, std::string rootReal, const UploadManifest& sent,
         const MergeOptions& options, MergeReport& report)
      : rootFolds_(root.foldsCase()),
        root_(std::move(root)),
        rootReal_(std::move(rootReal)),
        sent_(sent),
        options_(options),
        report_(report) {}

  // An error only when the archive fails.
  Status entry(TarReader& archive, const TarEntry& e) {
    if (!options_.presentList.empty() && e.name == options_.presentList &&
        e.type == TarEntryType::Regular) {
      return readPresent(archive);
    }
    Result<Parts> parts = componentsOf(e.name);
    if (!parts) return refuse(e.name, parts.error());
    if (parts->empty()) {
      if (e.type == TarEntryType::Folder) return {};
      return refuse(e.name, "an entry in place of the folder itself");
    }
    const std::string name = nameOf(*parts, parts->size());
    if (isLeftOut(name) || (rootFolds_ && isLeftOut(asciiLower(name)))) {
      ++report_.leftOut;
      return {};
    }
    if (options_.besideFile && (*parts)[0].starts_with(".")) {
      return refuse(e.name, "a name beginning with a dot beside a single file");
    }
    // On the host, a name below a link went through it.
    for (std::size_t i = 1; i < parts->size(); ++i) {
      std::string above = nameOf(*parts, i);
      if (refusedLinks_.count(above)) return refuse(e.name, "below the refused link " + above);
    }
    refusedLinks_.erase(name);
    switch (e.type) {
      case TarEntryType::Folder:
        (void)folderAt(*parts, parts->size(), e.name, true);
        return {};
      case TarEntryType::Regular:
        return file(*parts, e, true,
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

  // After the last entry: the files sent that the run's folder no longer
  // holds and that are still here, when the archive listed that folder.
  void noteRemoved() {
    if (!listed_) return;
    for (const auto& [name, base] : sent_.entries) {
      if (!base.sent || present_.count(&base)) continue;
      std::string path = root_.path();
      for (const std::string& part : componentsOf(name).value_or(Parts{}))
        path = joinPath(path, part);
      if (fileStatus(path, false)) add(report_.removed, report_.removedTotal, name);
    }
  }

 private:
  Status refuse(const std::string& name, std::string reason) {
    add(report_.refused, report_.refusedTotal, RefusedEntry{name, std::move(reason)});
    return {};
  }
  void wrote(const std::string& name) { add(report_.written, report_.writtenTotal, name); }

  // Reads the list of what is in the run's folder: names ended by NUL bytes,
  // each "./" and the path; of them only those that were sent are kept.
  Status readPresent(TarReader& archive) {
    listed_ = true;
    std::string name;
    char buffer[64 * 1024];
    for (;;) {
      Result<std::size_t> got = archive.read(buffer, sizeof buffer);
      if (!got) return Error{got.error()};
      if (*got == 0) return {};
      for (std::size_t i = 0; i < *got; ++i) {
        if (buffer[i] != '\0') {
          if (name.size() <= kNameLimit + 2) name += buffer[i];
          continue;
        }
        std::string_view path(name);
        if (path.starts_with("./")) path.remove_prefix(2);
        const BaseEntry* base = findBase(sent_, std::string(path));
        if (base && base->sent) present_.insert(base);
        name.clear();
      }
    }
  }

  // Whether size more bytes of names may be remembered; counts them when so.
  bool affords(std::size_t size) {
    if (remembered_ + size > kRememberedBytes) return false;
    remembered_ += size;
    return true;
  }
  void remember(std::set<std::string>& names, const std::string& name) {
    if (!names.count(name) && affords(name.size())) names.insert(name);
  }

  // True when the local entry may be replaced by the run's: it is as the
  // upload recorded it, or none was recorded and none is there.
  bool replaceable(const std::string& name, const std::optional<FileInfo>& local) {
    if (local && local->kind == EntryKind::Folder) return false;
    const BaseEntry* base = findBase(sent_, name);
    if (!base) return !local;
    return !changedSinceUpload(*base, local);
  }

  // In a folder that folds case, a name that differs only in case from one
  // this merge placed would land on it; why, or empty text.
  std::string caseClash(const SafeFolder& folder, const std::string& name) {
    if (!folder.foldsCase()) return "";
    std::string folded = asciiLower(name);
    auto at = placedFolded_.find(folded);
    if (at != placedFolded_.end() && at->second != name) {
      return "a name that differs only in letter case from " + at->second;
    }
    if (affords(folded.size() + name.size())) placedFolded_.emplace(std::move(folded), name);
    return "";
  }

  // The folder made of the first count parts, entered one name at a time and
  // created where missing; null when the entry named archived cannot go there
  // (refused). explicitFolder: the entry is that folder itself. The folder
  // stays valid until the next call.
  const SafeFolder* folderAt(const Parts& parts, std::size_t count, const std::string& archived,
                             bool explicitFolder = false) {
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
      if (at->foldsCase() && isLeftOut(asciiLower(name))) {
        ++report_.leftOut;
        return nullptr;
      }
      Result<std::optional<FileInfo>> local = at->status(part);
      if (!local) {
        (void)refuse(archived, local.error());
        return nullptr;
      }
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
        if (!replaceable(name, *local)) {
          (void)refuse(archived, name + " changed here since the upload");
          return nullptr;
        }
        if (Status s = at->remove(part); !s) {
          (void)refuse(archived, s.error());
          return nullptr;
        }
        *local = std::nullopt;
      }
      if (!*local) {
        if (std::string clash = caseClash(*at, name); !clash.empty()) {
          (void)refuse(archived, clash);
          return nullptr;
        }
        if (Status s = at->makeFolder(part); !s) {
          (void)refuse(archived, s.error());
          return nullptr;
        }
        wrote(name);
        if (Result<std::optional<FileInfo>> made = at->status(part); made && *made) {
          report_.placed[name] = {**made, true};
        }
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

  // Puts the new entry made, in folder, at parts: over the local entry when
  // that may be replaced, beside it otherwise; refused (and made removed)
  // when neither can be done.
  void place(const SafeFolder& folder, const Parts& parts, const std::string& archived,
             const std::string& made) {
    const std::string name = nameOf(parts, parts.size());
    auto drop = [&](const std::string& why) {
      (void)folder.remove(made);
      (void)refuse(archived, why);
    };
    if (std::string clash = caseClash(folder, name); !clash.empty()) return drop(clash);
    Result<std::optional<FileInfo>> local = folder.status(parts.back());
    if (!local) return drop(local.error());
    // What is placed, as it is placed: the user may change it at once.
    Result<std::optional<FileInfo>> placing = folder.status(made);
    auto placed = [&](const std::string& as, bool runsOwn = true) {
      if (placing && *placing) report_.placed[as] = {**placing, runsOwn};
    };
    if (replaceable(name, *local)) {
      if (Status s = folder.replace(made, parts.back()); !s) return drop(s.error());
      wrote(name);
      placed(name);
      return;
    }
    const std::string copy = parts.back() + ".korvane-" + options_.runId;
    const std::string copyName =
        nameOf(parts, parts.size() - 1) + (parts.size() > 1 ? "/" : "") + copy;
    // A copy that an earlier merge of this run saved there (a live sync's),
    // unchanged since, gives way to the later one.
    const BaseEntry* saved = findBase(sent_, copyName);
    Result<std::optional<FileInfo>> earlier = folder.status(copy);
    const bool ours = saved && earlier && *earlier && !changedSinceUpload(*saved, *earlier);
    if (Status s = ours ? folder.replace(made, copy) : folder.placeNew(made, copy); !s) {
      return drop(s.error());
    }
    placed(copyName, false);
    const bool localChanged = !*local || (*local)->kind != EntryKind::Folder;
    add(report_.beside, report_.besideTotal, SavedBeside{name, copyName, localChanged});
  }

  enum class Written { Made, Unchanged, Refused };

  // Writes content from source as a new file in folder, hashing it, and
  // says whether it was made (under the fresh name made), refused, or is the
  // copy that was sent (base, when given: nothing written). While it may be
  // that copy, the content is held in memory rather than written, up to
  // kHeldLimit. An archive that fails is an error.
  Result<Written> writeNew(const SafeFolder& folder, const TarEntry& e, const BaseEntry* sentCopy,
                           bool fromArchive, const Source& source, std::string& made) {
    std::optional<NewFile> out;
    std::string held;
    ContentHash hash;
    auto drop = [&] {
      if (!out) return;
      out->file.reset();
      (void)folder.remove(out->name);
    };
    auto abandon = [&](const std::string& why) -> Result<Written> {
      drop();
      (void)refuse(e.name, why);
      return Written::Refused;
    };
    auto put = [&](const char* data, std::size_t size) -> std::string {
      if (!out) {
        Result<NewFile> created = folder.createFile(e.mode);
        if (!created) return created.error();
        out.emplace(std::move(*created));
        if (!held.empty()) {
          std::string first = std::exchange(held, {});
          if (Status s = writeAll(out->file.get(), first.data(), first.size()); !s) {
            return "cannot write " + joinPath(folder.path(), out->name) + ": " + s.error();
          }
        }
      }
      if (Status s = writeAll(out->file.get(), data, size); !s) {
        return "cannot write " + joinPath(folder.path(), out->name) + ": " + s.error();
      }
      return "";
    };
    char buffer[64 * 1024];
    for (;;) {
      Result<std::size_t> got = source(buffer, sizeof buffer);
      if (!got && fromArchive) {
        drop();
        return Error{got.error()};
      }
      if (!got) return abandon(got.error());
      if (*got == 0) break;
      hash.add(buffer, *got);
      if (sentCopy && !out && held.size() + *got <= kHeldLimit) {
        held.append(buffer, *got);
      } else if (std::string why = put(buffer, *got); !why.empty()) {
        return abandon(why);
      }
    }
    if (sentCopy && (sentCopy->readFailed || sentCopy->contentHash == hash.value())) {
      drop();
      return Written::Unchanged;
    }
    if (!out) {
      if (std::string why = put(held.data(), 0); !why.empty()) return abandon(why);
    }
    if (Status s = setModificationTime(out->file.get(), e.mtime); !s) return abandon(s.error());
    if (!out->file.reset()) return abandon("cannot write " + joinPath(folder.path(), out->name));
    made = out->name;
    return Written::Made;
  }

  Status file(const Parts& parts, const TarEntry& e, bool fromArchive, const Source& source) {
    const std::string name = nameOf(parts, parts.size());
    const SafeFolder* folder = folderAt(parts, parts.size() - 1, e.name);
    if (!folder) return {};
    if (fromArchive) carried_ += e.size;
    const BaseEntry* base = findBase(sent_, name);
    const bool maybeSent =
        base && sameAsSent(*base, EntryKind::Regular, e.size, e.mtime, e.mtimeNsec, e.mode, "");
    std::string made;
    Result<Written> written =
        writeNew(*folder, e, maybeSent ? base : nullptr, fromArchive, source, made);
    if (!written) return Error{written.error()};
    if (*written == Written::Refused) return {};
    if (*written == Written::Unchanged) {
      ++report_.unchanged;
      remember(unchangedFiles_, name);
      return {};
    }
    const std::size_t before = report_.writtenTotal;
    place(*folder, parts, e.name, made);
    if (report_.writtenTotal > before) remember(writtenFiles_, name);
    return {};
  }

  // Why a link at parts holding target could lead anywhere but inside the
  // folder; empty when it cannot.
  std::string unsafeLink(const Parts& parts, const std::string& target) {
    if (target.empty()) return "an empty link";
    if (target.starts_with("/") || pathRootLength(target) > 0) return "a link to an absolute path";
    if (std::string why = dotDotAfterName(target); !why.empty()) return why;
    Parts resolved(parts.begin(), parts.end() - 1);
    for (std::size_t start = 0; start <= target.size();) {
      std::size_t end = std::min(target.find('/', start), target.size());
      std::string part = target.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (resolved.empty()) return "a link that leads outside the folder";
        resolved.pop_back();
      } else if (auto why = badEntryName(part)) {
        return "a link holding " + *why;
      } else {
        resolved.push_back(part);
      }
    }
    const std::string to = nameOf(resolved, resolved.size());
    if (isLeftOut(to) || (rootFolds_ && isLeftOut(asciiLower(to)))) {
      return "a link into .git, .venv or node_modules";
    }
    // Through the folders that exist now, none of them a link.
    std::optional<SafeFolder> current;
    const SafeFolder* at = &root_;
    for (std::size_t i = 0; i < resolved.size(); ++i) {
      Result<std::optional<FileInfo>> local = at->status(resolved[i]);
      if (!local) return local.error();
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
    return "";
  }

  // Why the link made in folder, as the system resolves it now, leads outside
  // the folder or into .git, .venv or node_modules; empty when it does not
  // (or leads nowhere yet, where the names above were checked).
  std::string escapes(const SafeFolder& folder, const std::string& made) {
    Result<std::string> real = resolvedPath(joinPath(folder.path(), made));
    if (!real || rootReal_.empty()) return "";
    if (*real == rootReal_) return "";
    const bool inside = real->size() > rootReal_.size() &&
                        real->compare(0, rootReal_.size(), rootReal_) == 0 &&
                        (*real)[rootReal_.size()] == pathSeparator();
    if (!inside) return "a link that leads outside the folder";
    std::string below = real->substr(rootReal_.size() + 1);
    std::replace(below.begin(), below.end(), pathSeparator(), '/');
    if (isLeftOut(below) || (rootFolds_ && isLeftOut(asciiLower(below)))) {
      return "a link into .git, .venv or node_modules";
    }
    return "";
  }

  Status link(const Parts& parts, const TarEntry& e) {
    const std::string name = nameOf(parts, parts.size());
    const BaseEntry* base = findBase(sent_, name);
    if (base &&
        sameAsSent(*base, EntryKind::Symlink, 0, e.mtime, e.mtimeNsec, e.mode, e.linkTarget)) {
      ++report_.unchanged;
      return {};
    }
    if (std::string unsafe = unsafeLink(parts, e.linkTarget); !unsafe.empty()) {
      remember(refusedLinks_, name);
      return refuse(e.name, unsafe);
    }
    const SafeFolder* folder = folderAt(parts, parts.size() - 1, e.name);
    if (!folder) return {};
    Result<std::string> made = folder->createLink(e.linkTarget);
    if (!made) return refuse(e.name, made.error());
    if (std::string escape = escapes(*folder, *made); !escape.empty()) {
      (void)folder->remove(*made);
      remember(refusedLinks_, name);
      return refuse(e.name, escape);
    }
    place(*folder, parts, e.name, *made);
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
    const SafeFolder* from = folderAt(*target, target->size() - 1, e.name);
    if (!from) return {};
    Result<UniqueFile> original = from->openFile(target->back());
    if (!original) return refuse(e.name, original.error());
    Result<std::optional<FileInfo>> info = from->status(target->back());
    if (!info) return refuse(e.name, info.error());
    if (unchanged && changedSinceUpload(*findBase(sent_, targetName), *info)) {
      return refuse(e.name, "a hard link to " + targetName + ", which changed here");
    }
    TarEntry copy = e;
    copy.mode = *info ? (*info)->mode : 0644;
    copy.mtime = *info ? (*info)->mtimeSec : e.mtime;
    copy.size = *info ? (*info)->size : 0;
    // Copies never write more than the archive itself carried, however many
    // hard links name one file.
    if (copied_ + copy.size > carried_) {
      return refuse(e.name, "a hard link that would copy more than the archive carried");
    }
    copied_ += copy.size;
    NativeFile in = original->get();
    // At most the bytes the file held when it was looked at.
    std::uint64_t left = copy.size;
    return file(parts, copy, false,
                [in, &left](char* buffer, std::size_t size) -> Result<std::size_t> {
                  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
                  if (want == 0) return std::size_t{0};
                  std::int64_t got = readSome(in, buffer, want);
                  if (got < 0) return fail("cannot read the file a hard link names");
                  left -= static_cast<std::uint64_t>(got);
                  return static_cast<std::size_t>(got);
                });
  }

  bool rootFolds_;
  SafeFolder root_;
  std::string rootReal_;  // where the folder really is, links followed
  const UploadManifest& sent_;
  const MergeOptions& options_;
  MergeReport& report_;
  // The folder of the last entry, for the next one, which is most often in it.
  Parts cachedPath_;
  std::optional<SafeFolder> cached_;
  std::set<std::string> writtenFiles_;
  std::set<std::string> unchangedFiles_;  // came back as they were sent
  // Links refused: the entries below them are too.
  std::set<std::string> refusedLinks_;
  std::size_t remembered_ = 0;  // bytes of names in the sets above
  // Bytes of file content the archive carried, and bytes hard links copied.
  std::uint64_t carried_ = 0, copied_ = 0;
  // Whether the archive listed what is in the run's folder, and which of the
  // entries sent it holds.
  bool listed_ = false;
  std::set<const BaseEntry*> present_;
  // Names placed in folders that fold case, by their folded form.
  std::map<std::string, std::string> placedFolded_;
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

bool allPlaced(const MergeReport& report) {
  return report.refusedTotal == 0;
}

Status mergeResults(TarReader& archive, const UploadManifest& sent, const std::string& localTarget,
                    const MergeOptions& options, MergeReport& report) {
  Result<SafeFolder> root = SafeFolder::open(localTarget);
  if (!root) return Error{root.error()};
  Merger merger(std::move(*root), resolvedPath(localTarget).value_or(""), sent, options, report);
  for (;;) {
    Result<std::optional<TarEntry>> next = archive.next();
    if (!next) return Error{next.error()};
    if (!*next) {
      merger.noteRemoved();
      return {};
    }
    if (Status s = merger.entry(archive, **next); !s) return s;
  }
}

namespace {

// "a, b, c and 4 more" of the first ten items, each shown.
template <class Item, class Show>
std::string firstNames(const std::vector<Item>& items, std::size_t total, Show show) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < 10; ++i) out += (i ? ", " : "") + show(items[i]);
  if (total > 10) out += " and " + std::to_string(total - 10) + " more";
  return out;
}

std::string besideLine(const MergeReport& report, bool localChanged, const std::string& lead) {
  std::vector<SavedBeside> these;
  for (const SavedBeside& b : report.beside) {
    if (b.localChanged == localChanged) these.push_back(b);
  }
  if (these.empty()) return "";
  std::size_t total = these.size() + (report.besideTotal - report.beside.size());
  return lead +
         firstNames(
             these, total,
             [](const SavedBeside& b) { return shown(b.path) + " (" + shown(b.copy) + ")"; }) +
         "\n";
}

}  // namespace

std::string mergeReportLines(const MergeReport& report) {
  std::string out;
  out += besideLine(report, true, "Kept your own changes, and the run's copies beside them: ");
  out += besideLine(report, false,
                    "Kept your folders where the run made files, and the run's "
                    "copies beside them: ");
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
  if (report.removedTotal > 0) {
    out += "The run removed " + std::to_string(report.removedTotal) +
           (report.removedTotal == 1 ? " file" : " files") + " that " +
           (report.removedTotal == 1 ? "is" : "are") + " still here: " +
           firstNames(report.removed, report.removedTotal,
                      [](const std::string& name) { return shown(name); }) +
           "\n";
  }
  return out;
}

std::string refusedNames(const MergeReport& report) {
  return firstNames(report.refused, report.refusedTotal,
                    [](const RefusedEntry& r) { return shown(r.path); });
}

}  // namespace korvane
