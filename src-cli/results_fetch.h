// Step 5's transfer: the run's folder, as the host packs it, read straight
// from ssh into the results merge, with no archive staged on the local disk.
#pragma once

#include <string>

#include "remote_host.h"
#include "result.h"
#include "results_merge.h"
#include "transfer_meter.h"
#include "upload_manifest.h"

// Fetches runDir's entries that the run created or changed (fetchCommand) and
// merges them into localTarget as they arrive (mergeResults), counting the
// fetched bytes in meter.moved. When the merge gives up (a local write failed,
// the archive is broken) the stream is closed, so that the host's side ends
// instead of waiting for a reader. The error says what failed first, in plain
// words: the connection, the merge, or the host's packing. An interrupt stops
// the fetch like any other cut (the caller tells the user which it was); what
// was merged before any error stays, each file whole, and report says what it
// was.
Status fetchResults(RemoteHost& host, const std::string& runDir, const UploadManifest& sent,
                    const std::string& localTarget, TransferMeter& meter, MergeReport& report);
