#include "results/results_fetch.h"

#include <system_error>
#include <utility>

#include "archive/tar_reader.h"
#include "host/remote_commands.h"
#include "os/files.h"

namespace korvane {

ResultsMerge::ResultsMerge(const UploadManifest& sent, std::string localTarget,
                           MergeOptions options, TransferMeter& meter, MergeReport& report)
    : localTarget_(std::move(localTarget)), options_(std::move(options)) {
  Result<Pipe> fromHost = makePipe();
  if (!fromHost) {
    startError_ = "cannot fetch the results: " + fromHost.error();
    return;
  }
  Result<Pipe> toMerge = makePipe();
  if (!toMerge) {
    startError_ = "cannot fetch the results: " + toMerge.error();
    return;
  }
  try {
    merger_ = std::thread([this, &sent, &report, source = std::move(toMerge->read)]() mutable {
      TarReader archive(source.get());
      merged_ = mergeResults(archive, sent, localTarget_, options_, report);
      // Closing the stream at once lets a merge that gave up end the fetch.
      source.reset();
    });
  } catch (const std::system_error& e) {
    startError_ = std::string("cannot start the merge: ") + e.what();
    return;
  }
  // The fetch is counted on its way from ssh into the merge.
  copy_ = std::make_unique<MeteredCopy>(std::move(fromHost->read), std::move(toMerge->write),
                                        meter.moved);
  input_ = std::move(fromHost->write);
}

ResultsMerge::~ResultsMerge() {
  input_.reset();
  copy_.reset();
  if (merger_.joinable()) merger_.join();
}

NativeFile ResultsMerge::input() const {
  return input_.get();
}

Status ResultsMerge::finish(RemoteHost& host, const ExitStatus& writer) {
  if (!startError_.empty()) return fail(startError_);
  input_.reset();
  Status copied = copy_->wait();
  merger_.join();
  if (merged_ && writer.ok() && copied) return {};
  // A merge that gave up closed the stream, so the copy into it failed and the
  // fetch may have failed only because of that; otherwise a failed fetch is
  // the cause, and the merge saw just the end of a stream cut short.
  if (!merged_ && (!copied || writer.ok()))
    return fail("cannot merge the results: " + merged_.error());
  if (!writer.ok()) {
    dropped_ = connectionFailed(writer) && !refusedForGood(writer);
    return fail("cannot fetch the results: " + host.explainFailure(writer));
  }
  return fail("cannot fetch the results: " + copied.error());
}

FetchEnd sessionResults(RemoteHost& host, const Status& merged, ResultsRead read, bool whole,
                        const ExitStatus& session) {
  if (merged && whole) return {};
  if (!merged && (read == ResultsRead::Stopped || whole)) {
    return {fail("cannot merge the results: " + merged.error())};
  }
  const bool broke = read == ResultsRead::Cut || connectionFailed(session);
  const std::string why =
      session.ok() ? "the session ended before the results did" : host.explainFailure(session);
  return {fail("cannot fetch the results: " + why), broke && !refusedForGood(session)};
}

Status fetchResults(RemoteHost& host, const std::string& runDir, ResultsMerge& merge) {
  ExitStatus fetch;
  if (merge.input() != kNoFile) {
    fetch = host.run(fetchCommand(runDir), RemoteWiring::FileOutWiring, {.output = merge.input()});
  }
  return merge.finish(host, fetch);
}

UploadManifest mergedBase(const UploadManifest& base, const MergeReport& merged) {
  UploadManifest next = base;
  for (const auto& [name, placed] : merged.placed) {
    BaseEntry entry;
    entry.local = placed.as;
    // Folders are never sent, so that the run's own never count as removed.
    const EntryKind kind = placed.as.kind;
    if (placed.runsOwn && (kind == EntryKind::Regular || kind == EntryKind::Symlink)) {
      entry.sent = true;
      entry.kind = kind;
      entry.size = placed.as.size;
      entry.mtime = placed.as.mtimeSec;
      entry.mode = placed.as.mode & 0777;
    }
    next.entries[name] = entry;
  }
  return next;
}

}  // namespace korvane
