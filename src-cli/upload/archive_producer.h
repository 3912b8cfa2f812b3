// The upload's archive as it is produced: a thread of its own writes it into a
// pipe, whose read end the upload's ssh reads. The thread, the pipe and the
// manifest belong to the producer, so the manifest can only be read once the
// thread has ended.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "os/files.h"
#include "os/native_file.h"
#include "upload/upload_manifest.h"
#include "upload/workspace_archive.h"

namespace korvane {

class ArchiveProducer {
 public:
  // Starts writing the archive of the file or folder at absolutePath, whose
  // status is target, as produceArchive does with options (its manifest is
  // the producer's own, whatever options says). An error when no pipe or
  // thread could be made. options.meter, when given, must outlive the
  // producer.
  static Result<std::unique_ptr<ArchiveProducer>> start(const FileInfo& target,
                                                        std::string absolutePath,
                                                        ArchiveOptions options);
  ArchiveProducer(const ArchiveProducer&) = delete;
  ArchiveProducer& operator=(const ArchiveProducer&) = delete;
  // As finish(), the manifest left unread.
  ~ArchiveProducer();

  // The read end of the pipe, where the archive arrives until its end;
  // kNoFile after finish().
  NativeFile archive() const;

  // Closes the read end, so that a producer still writing fails its next
  // write and stops, waits for the thread to end and returns what was sent.
  // Any number of calls; the manifest stays as long as the producer.
  const UploadManifest& finish();

 private:
  ArchiveProducer() = default;

  UploadManifest manifest_;  // written by the thread until it ends
  UniqueFile read_;
  std::thread thread_;
};

}  // namespace korvane
