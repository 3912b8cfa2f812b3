/*
 * Runs produceArchive on its own thread, writing into a pipe whose read end the producer keeps.
 * finish() closes that read end before joining, so a writer stuck on a full pipe fails and lets
 * the join return.
 */
#include "upload/archive_producer.h"

#include <system_error>
#include <utility>

namespace korvane {

Result<std::unique_ptr<ArchiveProducer>> ArchiveProducer::start(const FileInfo& target,
                                                                std::string absolutePath,
                                                                ArchiveOptions options) {
  Result<Pipe> pipe = makePipe();
  if (!pipe) return fail(pipe.error());
  std::unique_ptr<ArchiveProducer> producer(new ArchiveProducer());
  // The manifest pointer is taken before the thread starts. It targets the heap-held producer, so
  // it stays valid until finish() has joined.
  options.manifest = &producer->manifest_;
  try {
    producer->thread_ =
        std::thread([write = std::move(pipe->write), target, path = std::move(absolutePath),
                     options = std::move(options)]() mutable {
          produceArchive(std::move(write), target, path, options);
        });
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the archive: ") + e.what());
  }
  producer->read_ = std::move(pipe->read);
  return producer;
}

ArchiveProducer::~ArchiveProducer() {
  static_cast<void>(finish());
}

NativeFile ArchiveProducer::archive() const {
  return read_.get();
}

const UploadManifest& ArchiveProducer::finish() {
  // The read end is closed before the join. Joining first could wait forever on a writer blocked
  // on a full pipe.
  read_.reset();
  if (thread_.joinable()) thread_.join();
  return manifest_;
}

}  // namespace korvane
