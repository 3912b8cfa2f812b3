#include "results/live_sync.h"

#include <system_error>
#include <utility>

#include "host/remote_commands.h"
#include "results/results_fetch.h"

namespace korvane {

LiveSync::LiveSync(RemoteHost& host, std::string runDir, UploadManifest base,
                   std::string localTarget, MergeOptions options,
                   std::chrono::milliseconds interval, LiveSyncEvents* events)
    : host_(host),
      runDir_(std::move(runDir)),
      base_(std::move(base)),
      localTarget_(std::move(localTarget)),
      options_(std::move(options)),
      interval_(interval),
      events_(events) {
  try {
    thread_ = std::thread([this] { syncs(); });
  } catch (const std::system_error&) {
    // Without a thread there are no syncs: the results come at the end.
  }
}

LiveSync::~LiveSync() {
  finish();
}

const UploadManifest& LiveSync::finish() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  return base_;
}

void LiveSync::syncs() {
  int acked = 0;
  for (int number = 1;; ++number) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (wake_.wait_for(hold, interval_, [this] { return stopping_; })) return;
    }
    if (syncOnce(number, acked)) acked = number;
  }
}

bool LiveSync::syncOnce(int number, int acked) {
  MergeReport report;
  // The archive lists no folder: what the run removed is the end's to say.
  MergeOptions options = options_;
  options.presentList.clear();
  Status merged;
  {
    ResultsMerge merge(base_, localTarget_, options, meter_, report);
    ExitStatus fetch;
    if (merge.input() != kNoFile) {
      fetch = host_.run(syncCommand(runDir_, number, acked), RemoteWiring::FileOutWiring,
                        {.output = merge.input()}, OnInterrupt::Finish);
    }
    merged = merge.finish(host_, fetch);
  }
  // What a merge cut short placed is the run's all the same.
  if (report.writtenTotal > 0 || report.besideTotal > 0) {
    base_ = mergedBase(base_, report);
    files_ += report.writtenTotal;
    if (events_) events_->merged(base_, report, files(), bytes());
  }
  return merged.ok();
}

}  // namespace korvane
