// The results merge: the run's folder, fetched as an archive, brought into the
// user's local folder by what the upload sent rather than by clocks, and never
// written anywhere but inside that folder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "archive/tar_reader.h"
#include "base/result.h"
#include "upload/upload_manifest.h"

namespace korvane {

struct RefusedEntry {
  std::string path;  // as archived
  std::string reason;
};

// What a merge did. Each list keeps its first kReportLimit items; the totals
// count them all.
struct MergeReport {
  static constexpr std::size_t kReportLimit = 1000;
  std::vector<std::string> written;  // files, links and folders created or replaced
  std::vector<std::string> kept;     // local changes kept instead of the run's copy
  std::vector<RefusedEntry> refused;
  std::size_t writtenTotal = 0, keptTotal = 0, refusedTotal = 0;
  std::size_t unchanged = 0;  // entries that came back as they were sent: not touched
  std::size_t leftOut = 0;    // entries in .git, .venv or node_modules: never written
};

// Merges every entry of archive into the folder localTarget, filling report as
// it goes; an error (the archive broken or cut short, a local write failing)
// stops the merge, and what was merged before it stays, each file whole.
//
// An entry's name is taken below localTarget: absolute names, ".." and names
// the system cannot hold are refused, "./" and repeated "/" are dropped, and a
// name that isLeftOut (workspace_archive.h) is never written, whatever the
// entry, and only counted. Nothing is ever reached through a link: a folder on
// the way that is a link refuses the entry (links the archive made earlier
// included), and a link at the entry's own place is replaced, never followed.
//
// Regular files: one that came back as it was sent (sameAsSent) is left as it
// is, not even rewritten. Otherwise the run's copy is written when the local
// entry is the one that was sent and is unchanged since (changedSinceSent), or
// when there was none and there is none; in every other case (the user edited
// or removed it during the run, or made one where none was sent) the local
// entry is kept and named in report.kept. A write goes to a fresh hidden file
// beside the target (mode from the archive less the umask, so an executable
// stays executable; modification time from the archive, so that a later run's
// upload compares with it), which is renamed over the target only once whole;
// any failure removes it.
//
// Folders are created where missing. A local file or link where the run has a
// folder is replaced by the folder only when it is the uploaded, unchanged
// entry (the run's folder then supersedes it just as a changed file would);
// else it is kept, and the entries below refused. A local folder where the run
// has a file or link is always kept: it may hold what was never uploaded.
//
// Symbolic links are made only when their target is relative and, taken from
// the link's folder, stays inside localTarget, does not lead into .git, .venv
// or node_modules, and crosses no link that exists there now; every other link
// is refused. Hard links are made as a copy of the file they name, and only
// when that file is the archive's own earlier entry and this merge wrote it, or
// it came back unchanged and is still as it was sent; never of any other local
// file, which could be the user's own link to elsewhere. Devices, named
// pipes, sparse files and every other kind of entry are refused.
Status mergeResults(TarReader& archive, const UploadManifest& sent, const std::string& localTarget,
                    MergeReport& report);

// The report as plain lines for the console, each ending in "\n": the kept
// local changes on one line, then one line per refused entry (the first ten),
// then the count of the rest and of the left-out entries. Names are shown with
// C0 and C1 control characters, bytes that are not UTF-8 and backslashes as
// \xNN and \\, so that no name can move the cursor or colour the console.
// Nothing when there is nothing to say.
std::string mergeReportLines(const MergeReport& report);

}  // namespace korvane
