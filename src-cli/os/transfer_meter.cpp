/*
 * Copies one native file to another on its own thread in 64 KiB reads, adding each written count
 * to a shared atomic for progress; wait or the destructor joins that thread before status_ is
 * read.
 */
#include "os/transfer_meter.h"

#include <string>
#include <system_error>
#include <utility>

#include "os/files.h"

namespace korvane {

MeteredCopy::MeteredCopy(UniqueFile from, UniqueFile to, std::atomic<std::uint64_t>& moved)
    : from_(std::move(from)), to_(std::move(to)), moved_(moved) {
  try {
    task_ = std::thread(&MeteredCopy::copy, this);
  } catch (const std::system_error& e) {
    status_ = fail(std::string("cannot start the copying task: ") + e.what());
    // Without a copier, neither end is left open.
    from_.reset();
    to_.reset();
  }
}

MeteredCopy::~MeteredCopy() {
  if (task_.joinable()) task_.join();
}

Status MeteredCopy::wait() {
  if (task_.joinable()) task_.join();
  return status_;
}

void MeteredCopy::copy() {
  char buffer[64 * 1024];
  for (;;) {
    std::int64_t got = readSome(from_.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      status_ = fail("cannot read the stream");
      break;
    }
    if (Status written = writeAll(to_.get(), buffer, static_cast<std::size_t>(got)); !written) {
      status_ = fail("cannot write the stream: " + written.error());
      break;
    }
    moved_ += static_cast<std::uint64_t>(got);
  }
  from_.reset();
  // A close error on the written end counts only when nothing failed earlier, so the first error
  // stands.
  if (!to_.reset() && status_.ok()) status_ = fail("cannot close the stream");
}

}  // namespace korvane
