// Step 5's transfer: the run's folder, as the host packs it, read straight
// from ssh into the results merge, with no archive staged on the local disk.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "host/remote_host.h"
#include "host/run_follower.h"
#include "os/transfer_meter.h"
#include "results/results_merge.h"
#include "upload/upload_manifest.h"

namespace korvane {

// The merge of a result archive that arrives on a stream, as fetchCommand
// packs it: the bytes written into input() are counted in meter.moved and
// merged into localTarget as they come (mergeResults). When the merge gives up
// (a local write failed, the archive is broken) the stream is closed, so that
// its writer's side ends instead of waiting for a reader. What was merged
// before any error stays, each file whole, and report says what it was. The
// manifest, the meter and the report must outlive the merge.
class ResultsMerge {
 public:
  ResultsMerge(const UploadManifest& sent, std::string localTarget, MergeOptions options,
               TransferMeter& meter, MergeReport& report);
  ResultsMerge(const ResultsMerge&) = delete;
  ResultsMerge& operator=(const ResultsMerge&) = delete;
  // Waits for the merge.
  ~ResultsMerge();

  // Where the archive goes (an ssh invocation's standard output); kNoFile
  // when the merge could not start, which finish() then names.
  NativeFile input() const;

  // Once the writer has ended, with the ssh status of the invocation that
  // wrote: closes the input, waits for the merge and says what failed first,
  // in plain words: the connection, the merge, or the host's packing. An
  // interrupt cuts the stream like any other cut (the caller tells the user
  // which it was).
  Status finish(RemoteHost& host, const ExitStatus& writer);

  // After finish(): whether it failed because the connection broke (ssh's
  // own failure, not a host that refuses for good) before the merge gave up,
  // so that the whole archive fetched again into a fresh merge may arrive.
  bool dropped() const { return dropped_; }

 private:
  std::string startError_;
  UniqueFile input_;
  std::unique_ptr<MeteredCopy> copy_;
  std::string localTarget_;
  MergeOptions options_;
  Status merged_;
  bool dropped_ = false;
  std::thread merger_;
};

// The end of a fetch, as ResultsMerge::finish says it: merged, or what
// failed first in plain words; dropped when the results may come whole in a
// fetch made again.
struct FetchEnd {
  Status merged;
  bool dropped = false;
};

// The end of the results that the run's own session sent after the program's
// (FollowEvents::results), in the words of ResultsMerge::finish: merged, how
// their merge ended; read, how far the archive was read; whole, the session
// said that the host's fetch succeeded (FollowEvents::fetched); session, its
// ssh status. A merge that stopped for a reason of its own, or failed in an
// archive that the host's fetch sent whole, is the merge's failure; otherwise
// the fetch failed: dropped when the stream ended inside the archive, or the
// connection broke (not a host that refuses for good) before the word that
// the archive was whole.
FetchEnd sessionResults(RemoteHost& host, const Status& merged, ResultsRead read, bool whole,
                        const ExitStatus& session);

// Fetches runDir's entries that the run created or changed (fetchCommand) in
// an ssh session of its own into merge, and finishes it.
Status fetchResults(RemoteHost& host, const std::string& runDir, ResultsMerge& merge);

// The base for a later merge after one (merged) on base, whole or cut short:
// base's, with each file, link and folder that merge placed (written, or
// saved beside a local entry) recorded as it was placed, the files and links
// written as sent (the copies saved beside are this machine's alone). A later
// merge then takes the run's copies that were placed for what they are, not
// for the user's edits: a later copy of the run's replaces them, one that the
// run removes is named as removed, and an edit of the user's since keeps
// both. For a fetch made again after one cut short, and for the live syncs.
UploadManifest mergedBase(const UploadManifest& base, const MergeReport& merged);

}  // namespace korvane
