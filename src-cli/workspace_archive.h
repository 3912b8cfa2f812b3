// The workspace archive: a local file or folder as one gzip-compressed tar
// stream, written into a native file (the upload pipe) while it is produced.
#pragma once

#include <functional>
#include <string>

#include "files.h"
#include "gzip_stream.h"
#include "native_file.h"
#include "upload_manifest.h"

// Writes the archive of the file or folder at absolutePath into out, then
// closes out, so that the reader sees a normal end of stream. target is its
// status with links followed: a folder is walked depth first, names in lexical
// byte order, links never followed, folders giving no members of their own and
// every entry whose walked path holds ".venv", "node_modules" or ".git" left
// out; a regular file becomes one member under its base name, without that
// test; any other kind gives an empty archive. A file is read only while it is
// the regular file that its status showed (openFileAsSeen): one that a link,
// a named pipe or another file has replaced since gives no member. Members are ustar (tarHeader in
// tar_writer.h) and the whole is one gzip member compressed on the given number
// of workers (GzipWriter). Nothing is reported: entries that cannot be read are
// passed over. When a write fails (the reader went away), it stops at once.
// When manifest is given, each member is recorded in it as it is written (see
// UploadManifest), readFailed where zeros stood in for content.
void produceArchive(UniqueFile out, const FileInfo& target, const std::string& absolutePath,
                    unsigned workers = compressionWorkers(), UploadManifest* manifest = nullptr);

// True for a path that the upload leaves out of a folder's archive and that
// nothing may write to: one holding ".venv", "node_modules" or ".git".
bool isLeftOut(const std::string& path);

// For tests: when set, called with the path of each file that the walk has
// looked at, just before the file is opened, so that a test can change the
// entry in between. The program leaves it empty.
extern std::function<void(const std::string& path)> beforeOpeningWalkedFile;
