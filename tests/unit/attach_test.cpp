#include "run/attach.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "host/remote_commands.h"
#include "test_support.h"

namespace korvane {

namespace {

// The hosts of a list: each run's probe answered by the number in its
// folder's name (0 running, 3 finished, 255 out of reach), after a pause that
// makes later runs answer first; how many looks were under way at once, and
// the connect limits they were given.
class Hosts {
 public:
  class Host : public RemoteHost {
   public:
    explicit Host(Hosts& hosts) : hosts_(hosts) {}
    ExitStatus run(const std::string&, RemoteWiring, RemoteFiles, OnInterrupt,
                   const std::vector<PortForward>&) override {
      ADD_FAILURE() << "a list only looks";
      return {true, kSshFailed, ""};
    }
    std::string explainFailure(const ExitStatus&) override { return ""; }
    ExitStatus look(const std::string& command, std::chrono::seconds limit) override {
      return hosts_.look(command, limit);
    }

   private:
    Hosts& hosts_;
  };

  ExitStatus look(const std::string& command, std::chrono::seconds limit) {
    // "/tmp/kv_<answer>_<index, 8 hex digits>"
    const std::size_t at = command.find("/tmp/kv_") + 8;
    const int answer = std::stoi(command.substr(at));
    const int index = std::stoi(command.substr(command.find('_', at) + 1, 8));
    {
      std::lock_guard<std::mutex> lock(mu_);
      limits_.push_back(limit);
      busiest_ = std::max(busiest_, ++busy_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * (12 - index)));
    std::lock_guard<std::mutex> lock(mu_);
    --busy_;
    return {true, answer, ""};
  }

  int busiest() {
    std::lock_guard<std::mutex> lock(mu_);
    return busiest_;
  }
  std::vector<std::chrono::seconds> limits() {
    std::lock_guard<std::mutex> lock(mu_);
    return limits_;
  }

 private:
  std::mutex mu_;
  int busy_ = 0;
  int busiest_ = 0;
  std::vector<std::chrono::seconds> limits_;
};

}  // namespace

// Twelve runs: their hosts are looked at side by side, never more than
// kRunsLookers at once, each with the short connect limit, and the list
// comes out newest first whatever order the answers came in.
TEST(RunList, HostsAreLookedAtSideBySideAndListedInOrder) {
  TempFolder home;
  std::vector<std::string> expected;
  const int answers[] = {0, 3, 255};
  for (int i = 0; i < 12; ++i) {
    char suffix[9];
    std::snprintf(suffix, sizeof suffix, "%08d", i);
    RunRecord record;
    record.host = "127.0.0.1";
    record.port = 22;
    record.runDir = "/tmp/kv_" + std::to_string(answers[i % 3]) + "_" + suffix;
    record.localTarget = home.file("proj");
    record.startedAt = 1000 + i;
    ASSERT_TRUE(writeRunRecord(home.path(), record));
  }
  const std::vector<std::string> runs = recordedRuns(home.path());
  ASSERT_EQ(runs.size(), 12u);
  Hosts hosts;
  StringOutput out;
  EXPECT_EQ(
      listRuns(
          home.path(), [&](const CliTicket&) { return std::make_unique<Hosts::Host>(hosts); }, out),
      0);
  std::string listed;
  for (const std::string& run : runs) {
    const int answer = std::stoi(run.substr(3));
    listed += run + "  " +
              (answer == 0   ? "running"
               : answer == 3 ? "finished, results waiting"
                             : "out of reach (the GPU host does not answer)") +
              "  on 127.0.0.1:22, from " + home.file("proj") + "\n    korvane --attach " + run +
              "\n";
  }
  EXPECT_EQ(out.text(), listed);
  EXPECT_GT(hosts.busiest(), 1);
  EXPECT_LE(hosts.busiest(), static_cast<int>(kRunsLookers));
  EXPECT_EQ(hosts.limits(), std::vector<std::chrono::seconds>(12, kRunsConnectLimit));
}

}  // namespace korvane
