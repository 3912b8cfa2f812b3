#include "results/live_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "archive_test_support.h"
#include "fake_host.h"
#include "host/remote_commands.h"
#include "test_support.h"

namespace korvane {

namespace {

using namespace std::chrono_literals;

// A result archive of one file, as the host sends it.
std::string archiveOf(const std::string& name, const std::string& content) {
  return archive_test::gzipped(archive_test::rawTar({{"./" + name, '0', content}}));
}

struct Heard : LiveSyncEvents {
  void merged(const UploadManifest&, const MergeReport& report, std::uint64_t,
              std::uint64_t) override {
    written.push_back(report.writtenTotal);
  }
  std::vector<std::size_t> written;  // by each merge that placed something
};

}  // namespace

// Each sync tells the host the last one merged whole, never one that
// failed; a file that a sync placed is replaced by the run's later copy, not
// kept beside as if it were the user's; and the counts add up.
TEST(LiveSyncTurns, AcknowledgesOnlyWholeMergesAndMovesTheBaseOn) {
  const std::string runDir = "/tmp/kv_1_ab";
  TempFolder local;
  const std::string first = archiveOf("ckpt.pt", "v1");
  FakeHost host({{first, 0}, {"", kSshFailed}, {archiveOf("ckpt.pt", "v2"), 0}}, {"", kSshFailed});
  Heard heard;
  LiveSync sync(host, runDir, UploadManifest{}, local.path(), MergeOptions{}, 10ms, &heard);
  for (int i = 0; i < 500 && host.calls().size() < 4; ++i) std::this_thread::sleep_for(10ms);
  sync.finish();

  const std::vector<std::string> commands = host.commands();
  ASSERT_GE(commands.size(), 4u);
  EXPECT_EQ(commands[0], syncCommand(runDir, 1, 0));
  EXPECT_EQ(commands[1], syncCommand(runDir, 2, 1));
  EXPECT_EQ(commands[2], syncCommand(runDir, 3, 1));
  EXPECT_EQ(commands[3], syncCommand(runDir, 4, 3));
  for (const FakeHost::Call& call : host.calls()) {
    EXPECT_EQ(call.onInterrupt, OnInterrupt::Finish);
  }
  EXPECT_EQ(readFile(local.file("ckpt.pt")), "v2");
  EXPECT_FALSE(fileStatus(local.file("ckpt.pt.korvane-run"), false));
  EXPECT_EQ(heard.written, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(sync.files(), 2u);
  EXPECT_GE(sync.bytes(), first.size());
}

}  // namespace korvane
