#include "os/transfer_meter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "archive_test_support.h"

namespace korvane {

using namespace archive_test;

namespace {

Pipe newPipe() {
  Result<Pipe> pipe = makePipe();
  EXPECT_TRUE(pipe) << errorOf(pipe);
  return pipe ? std::move(*pipe) : Pipe{};
}

}  // namespace

// Everything arrives, in order and counted, and the reader of the copy sees
// the end once the writer of the source has closed it.
TEST(MeteredCopy, CopiesAndCountsToTheEnd) {
  Pipe source = newPipe();
  Pipe sink = newPipe();
  std::atomic<std::uint64_t> moved{5};
  MeteredCopy copy(std::move(source.read), std::move(sink.write), moved);
  std::string data = noiseBytes(300'000);
  std::thread writer([&] {
    Status written = writeAll(source.write.get(), data.data(), data.size());
    EXPECT_TRUE(written) << errorOf(written);
    source.write.reset();
  });
  std::string got = readAll(sink.read.get());
  writer.join();
  Status status = copy.wait();
  EXPECT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(got, data);
  EXPECT_EQ(moved, data.size() + 5);
}

// When the reader of the copy goes away, the copy fails and closes its source,
// so that the writer upstream stops too instead of waiting forever.
TEST(MeteredCopy, ReaderLeavingReachesTheWriter) {
  ignoreBrokenPipes();
  Pipe source = newPipe();
  Pipe sink = newPipe();
  std::atomic<std::uint64_t> moved{0};
  MeteredCopy copy(std::move(source.read), std::move(sink.write), moved);
  sink.read.reset();
  std::string chunk(65536, 'x');
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) {
    failed = !writeAll(source.write.get(), chunk.data(), chunk.size());
  }
  EXPECT_TRUE(failed);
  Status status = copy.wait();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().find("cannot write the stream: "), 0u) << status.error();
}

}  // namespace korvane
