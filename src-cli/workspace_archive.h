// The workspace archive: a local file or folder as one gzip-compressed tar
// stream, written into a native file (the upload pipe) while it is produced.
#pragma once

#include <string>

#include "files.h"
#include "gzip_stream.h"
#include "ignore_rules.h"
#include "process.h"
#include "transfer_meter.h"

// What a folder target's archive leaves out besides the fixed fragments, and
// where its progress is counted.
struct ArchiveOptions {
  // The folder's ignore file (readIgnoreFile), matched against each entry's
  // path relative to the folder: an ignored folder is not entered, an ignored
  // file gives no member. A file target is archived whatever it says.
  IgnoreRules ignore;
  // When given: moved counts the compressed bytes as they are written into
  // out; total becomes the content size of the files that the archive will
  // hold, once a walk of its own, beside the archiving one, has summed it; done
  // counts the content archived so far.
  TransferMeter* meter = nullptr;
};

// Writes the archive of the file or folder at absolutePath into out, then
// closes out, so that the reader sees a normal end of stream. target is its
// status with links followed: a folder is walked depth first, names in lexical
// byte order, links never followed, folders giving no members of their own and
// every entry whose walked path holds ".venv", "node_modules" or ".git" left
// out; a regular file becomes one member under its base name, without that
// test; any other kind gives an empty archive. Members are ustar (tarHeader in
// tar_writer.h) and the whole is one gzip member compressed on the given number
// of workers (GzipWriter). Nothing is reported: entries that cannot be read are
// passed over. When a write fails (the reader went away), it stops at once.
void produceArchive(UniqueFile out, const FileInfo& target, const std::string& absolutePath,
                    const ArchiveOptions& options, unsigned workers = compressionWorkers());

// The same with no ignore rules and no meter.
void produceArchive(UniqueFile out, const FileInfo& target, const std::string& absolutePath,
                    unsigned workers = compressionWorkers());
