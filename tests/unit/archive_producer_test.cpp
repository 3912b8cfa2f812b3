#include "upload/archive_producer.h"

#include <gtest/gtest.h>

#include "os/child.h"
#include "test_support.h"

namespace korvane {

namespace {

// A folder whose archive is far larger than a pipe holds, so that its
// producer blocks until someone reads or the read end closes.
class ProducedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(folder.file("small.txt"), "small\n");
    writeFile(folder.file("noise.bin"), noiseBytes(4 << 20));
    Result<FileInfo> got = fileStatus(folder.path(), true);
    ASSERT_TRUE(got) << got.error();
    status = *got;
  }
  std::unique_ptr<ArchiveProducer> start() {
    Result<std::unique_ptr<ArchiveProducer>> producer =
        ArchiveProducer::start(status, folder.path(), ArchiveOptions{});
    EXPECT_TRUE(producer) << producer.error();
    return producer ? std::move(*producer) : nullptr;
  }
  TempFolder folder;
  FileInfo status;
};

}  // namespace

TEST_F(ProducedFolder, TheManifestIsWholeOnceTheArchiveWasReadToItsEnd) {
  std::unique_ptr<ArchiveProducer> producer = start();
  ASSERT_TRUE(producer);
  char buffer[65536];
  std::uint64_t read = 0;
  for (std::int64_t n; (n = readSome(producer->archive(), buffer, sizeof buffer)) > 0;) {
    read += static_cast<std::uint64_t>(n);
  }
  EXPECT_GT(read, 4u << 20);
  const UploadManifest& sent = producer->finish();
  ASSERT_EQ(sent.entries.size(), 2u);
  ASSERT_TRUE(findBase(sent, "noise.bin"));
  EXPECT_EQ(findBase(sent, "noise.bin")->size, 4u << 20);
  EXPECT_EQ(&producer->finish(), &sent);
  EXPECT_EQ(producer->archive(), kNoFile);
}

// A reader that went away early (the upload failed) must not leave the
// producer blocked in a write: finish() and the destructor end it.
TEST_F(ProducedFolder, FinishingOrDroppingItUnreadStopsTheProducer) {
  // As in the program, a write into a pipe without reader fails instead.
  ignoreBrokenPipes();
  std::unique_ptr<ArchiveProducer> producer = start();
  ASSERT_TRUE(producer);
  static_cast<void>(producer->finish());
  EXPECT_EQ(producer->archive(), kNoFile);
  producer = start();
  ASSERT_TRUE(producer);
  producer.reset();
}

}  // namespace korvane
