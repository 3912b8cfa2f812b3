// The results merge: the run's folder, fetched as an archive, brought into the
// user's local folder by what the upload saw rather than by clocks, never
// written anywhere but inside that folder, and never losing a copy: where the
// user's entry and the run's meet, both are kept.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/tar_reader.h"
#include "base/result.h"
#include "os/files.h"
#include "upload/upload_manifest.h"

namespace korvane {

// An entry of the run's that was not placed locally: it stays on the host.
struct RefusedEntry {
  std::string path;  // as archived
  std::string reason;
};

// A local entry kept where the run had its own copy, and the name (beside it,
// in the same folder) under which the run's copy was saved.
struct SavedBeside {
  std::string path;  // below the folder
  std::string copy;  // the run's copy, below the folder
  // The local entry changed (or was made) after the upload; otherwise it is a
  // folder where the run made a file or link.
  bool localChanged = true;
};

// How the merge places what it receives.
struct MergeOptions {
  // The run's mark in the names of its copies saved beside local entries:
  // "<name>.korvane-<runId>".
  std::string runId = "run";
  // The target was a single file and the folder is the one it is in: no entry
  // whose first component begins with a dot is created or replaced there.
  bool besideFile = false;
  // The name of the member that lists what is in the run's folder, as the
  // fetch sends it last (presentListName in remote_commands.h); empty: none.
  std::string presentList;
};

// What a merge did. Each list keeps its first kReportLimit items; the totals
// count them all.
struct MergeReport {
  static constexpr std::size_t kReportLimit = 1000;
  std::vector<std::string> written;   // files, links and folders created or replaced
  std::vector<SavedBeside> beside;    // local entries kept, the run's copies beside them
  std::vector<RefusedEntry> refused;  // left on the host
  // Files and links sent that the run removed (or renamed) and that are still
  // here; known only when the archive listed what is in the run's folder.
  std::vector<std::string> removed;
  // Every entry placed (written, or saved beside), by its name below the
  // folder: its status as it was placed (a folder's once made), and whether
  // it is the run's own copy rather than one saved beside, which only this
  // machine has. All of them, not the first kReportLimit: the next merge of
  // the same run takes them as its base (mergedBase).
  struct Placed {
    FileInfo as;
    bool runsOwn = true;
  };
  std::map<std::string, Placed> placed;
  std::size_t writtenTotal = 0, besideTotal = 0, refusedTotal = 0, removedTotal = 0;
  std::size_t unchanged = 0;  // entries that came back as they were sent: not touched
  std::size_t leftOut = 0;    // entries in .git, .venv or node_modules: never written
};

// True when every entry of the merged archive is here: written, unchanged,
// saved beside or left out by rule; the run's folder may then go.
bool allPlaced(const MergeReport& report);

// Merges every entry of archive into the folder localTarget, filling report as
// it goes. An entry that cannot be taken (refused, or a local write failing:
// a name too long, a folder that is read-only, a file held open) is named in
// report.refused and the merge goes on with the next; only an archive broken
// or cut short stops it (an error), and what was merged before stays, each
// file whole.
//
// An entry's name is taken below localTarget: absolute names, ".." and names
// the system cannot hold are refused, "./" and repeated "/" are dropped, and a
// name that isLeftOut (workspace_archive.h), compared without letter case in a
// folder that folds case, is never written, whatever the entry, and only
// counted. Beside a single file (options.besideFile), a name whose first
// component begins with a dot is refused. In a folder that folds case, a name
// that differs only in letter case from one this merge placed is refused.
// Nothing is ever reached through a link: a folder on the way that is a link
// refuses the entry (links the archive made earlier included), and a link at
// the entry's own place is replaced, never followed.
//
// The base is the upload's record (UploadManifest) of every local entry. A
// file's content goes to a fresh hidden file beside the target (mode from the
// archive less the umask, never more than the nine permission bits;
// modification time from the archive, so that a later run's upload compares
// with it). Then, once it is whole: a file that came back as it was sent
// (sameAsSent, and the same content hash) is dropped and the local entry left
// as it is. Otherwise the local entry is looked at again, just before the
// rename: when it is as the upload recorded it (changedSinceUpload) or there
// was none and there is none, the new file is renamed over it; in every other
// case (the user, or another run, edited, removed or made it since; or it is
// a folder) the local entry is kept and the run's copy is saved beside it
// under "<name>.korvane-<runId>" (report.beside); when that name is taken,
// the entry is refused.
//
// Folders are created where missing. A local file or link where the run has a
// folder is replaced by the folder only when it is the uploaded, unchanged
// entry; else it is kept, and the folder and the entries below it refused.
//
// Symbolic links are made only when their target is relative, holds no ".."
// after a name, and, taken from the link's folder, stays inside localTarget,
// does not lead into .git, .venv or node_modules, and crosses no link that
// exists there now; once made (under a fresh name) the link is resolved by the
// system, and one that leads outside is removed and refused. Every other link
// is refused. Links are placed as files are. Hard links are made as a copy of
// the file they name, and only when that file is the archive's own earlier
// entry and this merge wrote it, or it came back unchanged and is still as it
// was sent; never of any other local file, which could be the user's own link
// to elsewhere. Devices, named pipes, sparse files and every other kind of
// entry are refused.
//
// The member named options.presentList is not written: it lists the entries
// in the run's folder, and each file or link sent that is missing there but
// still here is named in report.removed. What the run removed is never
// removed here.
Status mergeResults(TarReader& archive, const UploadManifest& sent, const std::string& localTarget,
                    const MergeOptions& options, MergeReport& report);

// The report as plain lines for the console, each ending in "\n": the local
// changes kept with the run's copies beside them on one line, the local
// folders kept so on another, then one line per refused entry (the first
// ten), then the count of the rest and of the left-out entries, then the
// files the run removed that are still here. Names are
// shown with C0 and C1 control characters, bytes that are not UTF-8 and
// backslashes as \xNN and \\, so that no name can move the cursor or colour
// the console. Nothing when there is nothing to say.
std::string mergeReportLines(const MergeReport& report);

// The names of the first few refused entries, for the line that says what
// stayed on the host: "a, b, c and 4 more", shown as above.
std::string refusedNames(const MergeReport& report);

}  // namespace korvane
