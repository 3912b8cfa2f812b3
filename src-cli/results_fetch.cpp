#include "results_fetch.h"

#include <system_error>
#include <thread>
#include <utility>

#include "remote_commands.h"
#include "tar_reader.h"

Status fetchResults(RemoteHost& host, const std::string& runDir, const UploadManifest& sent,
                    const std::string& localTarget, TransferMeter& meter, MergeReport& report) {
  Result<Pipe> fromHost = makePipe();
  if (!fromHost) return fail("cannot fetch the results: " + fromHost.error());
  Result<Pipe> toMerge = makePipe();
  if (!toMerge) return fail("cannot fetch the results: " + toMerge.error());
  // The fetch is counted on its way from ssh into the merge.
  MeteredCopy copy(std::move(fromHost->read), std::move(toMerge->write), meter.moved);
  Status merged;
  std::thread merger;
  try {
    merger = std::thread(
        [&merged, &sent, &localTarget, &report, source = std::move(toMerge->read)]() mutable {
          TarReader archive(source.get());
          merged = mergeResults(archive, sent, localTarget, report);
          // Closing the stream at once lets a merge that gave up end the fetch.
          source.reset();
        });
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the merge: ") + e.what());
  }
  ExitStatus fetch = host.run(fetchCommand(runDir), RemoteWiring::FileOutWiring,
                              {.output = fromHost->write.get()});
  fromHost->write.reset();
  Status copied = copy.wait();
  merger.join();
  if (merged && fetch.ok() && copied) return {};
  // A merge that gave up closed the stream, so the copy into it failed and the
  // fetch may have failed only because of that; otherwise a failed fetch is
  // the cause, and the merge saw just the end of a stream cut short.
  if (!merged && (!copied || fetch.ok()))
    return fail("cannot merge the results: " + merged.error());
  if (!fetch.ok()) return fail("cannot fetch the results: " + host.explainFailure(fetch));
  return fail("cannot fetch the results: " + copied.error());
}
