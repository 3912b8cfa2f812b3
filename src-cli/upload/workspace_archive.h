// The workspace archive: a local file or folder as one gzip-compressed tar
// stream, written into a native file (the upload pipe) while it is produced.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "archive/gzip_stream.h"
#include "os/files.h"
#include "os/native_file.h"
#include "os/transfer_meter.h"
#include "upload/ignore_rules.h"
#include "upload/upload_manifest.h"

namespace korvane {

// What a folder target's archive leaves out besides the fixed fragments, where
// its progress is counted and what it records.
struct ArchiveOptions {
  // The folder's ignore file (readIgnoreFile), matched against each entry's
  // path relative to the folder: an ignored folder is not entered, an ignored
  // file gives no member. A file target is archived whatever it says.
  IgnoreRules ignore;
  // When given: moved counts the compressed bytes as they are written into
  // out; total becomes the content size of the files that the archive will
  // hold, once a walk of its own, beside the archiving one, has summed it (at
  // the end, never less than done, when that walk was cut short); done counts
  // the content archived so far.
  TransferMeter* meter = nullptr;
  // When given, filled with every member sent, as it is written, and with the
  // status of every entry left unsent that the merge could write to: those
  // the ignore rules leave out, and a file target's neighbours.
  UploadManifest* manifest = nullptr;
  unsigned workers = compressionWorkers();
};

// Writes the archive of the file or folder at absolutePath into out, then
// closes out, so that the reader sees a normal end of stream. target is its
// status with links followed: a folder is walked depth first, names in lexical
// byte order, links never followed, folders giving a member (named with a
// trailing "/", not in the manifest) only when nothing below them is taken, and
// every entry with a name component below the target equal to ".venv",
// "node_modules" or ".git" left out (isLeftOut); a regular file becomes one member under its base
// name, without that test; any other kind gives an empty archive. A file is read only while it is
// the regular file that its status showed (openFileAsSeen): one that a link,
// a named pipe or another file has replaced since gives no member. Members are ustar (tarHeader in
// tar_writer.h) and the whole is one gzip member compressed on the given number
// of workers (GzipWriter). Nothing is reported: entries that cannot be read are
// passed over. When a write fails (the reader went away), it stops at once.
// When manifest is given, each member is recorded in it as it is written (see
// UploadManifest), readFailed where zeros stood in for content, with the hash
// of its content otherwise; and so is, unsent, every entry below an ignored
// folder or ignored itself, and beside a file target every entry (and what is
// below it) whose name does not begin with a dot; none below .venv,
// node_modules or .git.
void produceArchive(UniqueFile out, const FileInfo& target, const std::string& absolutePath,
                    const ArchiveOptions& options);

// The same with only the number of workers and the manifest given.
void produceArchive(UniqueFile out, const FileInfo& target, const std::string& absolutePath,
                    unsigned workers = compressionWorkers(), UploadManifest* manifest = nullptr);

// True for a name below the target ('/' between its components) that the
// upload leaves out of a folder's archive and that nothing may write to: one
// with a component equal to ".venv", "node_modules" or ".git", bytes compared.
bool isLeftOut(std::string_view name);

// For tests: when set, called with the path of each file that the walk has
// looked at, just before the file is opened, so that a test can change the
// entry in between. The program leaves it empty.
extern std::function<void(const std::string& path)> beforeOpeningWalkedFile;

}  // namespace korvane
