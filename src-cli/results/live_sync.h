// Results while the run goes on: the files that the run has written and then
// left alone, fetched from time to time in ssh sessions of their own and
// merged as the results at the end are, so that what a run has made is here
// before it ends, and stays here when the host goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "host/remote_host.h"
#include "os/transfer_meter.h"
#include "results/results_merge.h"
#include "upload/upload_manifest.h"

namespace korvane {

// How often a sync begins once the one before has ended, where the platform
// shares one connection between sessions (a sync then costs a round trip and
// the host program's start) and where each session is a connection of its
// own (a handshake's round trips and processor time at both ends).
inline constexpr std::chrono::milliseconds kSyncIntervalShared{3000};
inline constexpr std::chrono::milliseconds kSyncIntervalUnshared{10000};

// What a live sync tells its owner, on the sync's own thread.
class LiveSyncEvents {
 public:
  virtual ~LiveSyncEvents() = default;
  // A sync placed entries (merged whole, or cut short): base is what later
  // merges compare with, each entry it placed recorded as placed, report what
  // this merge did, and files and bytes what all the syncs so far placed and
  // fetched (as bytes() and files() say).
  virtual void merged(const UploadManifest& base, const MergeReport& report, std::uint64_t files,
                      std::uint64_t bytes) = 0;
};

// The syncs of one run, on a thread of their own: every interval after the
// one before has ended, syncCommand's archive fetched in a session of its own
// and merged into localTarget on the base, as mergeResults merges; after each
// sync, the base records each entry it placed as it is now (mergedBase), and
// after one merged whole the next sync tells the host so. A sync that fails
// (the connection dropped, a merge cut short) is made again at the next turn,
// which sends again what it sent, silently. Sessions never
// pass OnInterrupt::Stop. The host, the events and what the options name must
// outlive the sync.
class LiveSync {
 public:
  LiveSync(RemoteHost& host, std::string runDir, UploadManifest base, std::string localTarget,
           MergeOptions options, std::chrono::milliseconds interval, LiveSyncEvents* events);
  LiveSync(const LiveSync&) = delete;
  LiveSync& operator=(const LiveSync&) = delete;
  // finish().
  ~LiveSync();

  // Begins no more syncs, waits for one under way to end (merged or not) and
  // joins the thread: the base for the merge at the end, which the caller
  // may read from then on.
  const UploadManifest& finish();

  // For the follow's status line, from any thread: the bytes the syncs have
  // fetched so far, as they came from ssh, and the files they placed.
  std::uint64_t bytes() const { return meter_.moved; }
  std::uint64_t files() const { return files_; }

 private:
  void syncs();
  // One sync; whether it was merged whole.
  bool syncOnce(int number, int acked);

  RemoteHost& host_;
  const std::string runDir_;
  UploadManifest base_;
  const std::string localTarget_;
  const MergeOptions options_;
  const std::chrono::milliseconds interval_;
  LiveSyncEvents* events_;
  TransferMeter meter_;
  std::atomic<std::uint64_t> files_{0};
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under lock_
  std::thread thread_;
};

}  // namespace korvane
