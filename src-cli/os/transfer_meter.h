// Counting the bytes of a transfer where they pass, for the step indicator to
// show how far it has come.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "base/result.h"
#include "os/native_file.h"

namespace korvane {

// How far one transfer has come. The task that moves the bytes adds to it; the
// step indicator reads it on every frame. Any thread may read or add.
struct TransferMeter {
  // The bytes that have passed so far.
  std::atomic<std::uint64_t> moved{0};
  // A measure of the whole and how much of it is through, for a share in
  // percent: for an upload, the workspace's file content (before it is
  // compressed) and how much of it has been archived. total stays 0 while it
  // is not known, and for a transfer whose size nobody knows in advance.
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
};

// Copies everything read from `from` into `to` on a task of its own, adding
// each piece written to moved. The task ends at the end of from or at the
// first read or write that fails, and then closes both, so that a writer into
// from sees its reader gone and a reader of to sees the end of its stream.
class MeteredCopy {
 public:
  MeteredCopy(UniqueFile from, UniqueFile to, std::atomic<std::uint64_t>& moved);
  MeteredCopy(const MeteredCopy&) = delete;
  MeteredCopy& operator=(const MeteredCopy&) = delete;
  // Waits for the task to end.
  ~MeteredCopy();

  // Waits for the task to end: an error when a read or write failed (which
  // one, and why) or when the task could not be started.
  Status wait();

 private:
  void copy();

  UniqueFile from_;
  UniqueFile to_;
  std::atomic<std::uint64_t>& moved_;
  Status status_;
  std::thread task_;
};

}  // namespace korvane
