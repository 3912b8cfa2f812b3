#include "host/remote_cleanup.h"

#include <gtest/gtest.h>

#include <mutex>

#include "host/remote_commands.h"

namespace korvane {

namespace {

// A host that reads an armed session's input to its end, as the host's shell
// would, and answers as the script says.
class ListeningHost : public RemoteHost {
 public:
  enum class Armed {
    Listens,      // reads the input; succeeds when it was the word
    FailsAtOnce,  // the session could not open: ends with 255, reading nothing
    BreaksAfter,  // reads the input, then the connection breaks: 255
  };
  explicit ListeningHost(Armed armed) : armed_(armed) {}

  ExitStatus run(const std::string& commandLine, RemoteWiring wiring, RemoteFiles files,
                 OnInterrupt onInterrupt) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands.push_back(commandLine);
      EXPECT_EQ(onInterrupt, OnInterrupt::Finish);
    }
    if (wiring != RemoteWiring::StreamInWiring) return {true, 0, ""};
    if (armed_ == Armed::FailsAtOnce) return {true, 255, ""};
    char buf[64];
    for (std::int64_t n; (n = readSome(files.input, buf, sizeof buf)) > 0;) {
      heard.append(buf, static_cast<std::size_t>(n));
    }
    if (armed_ == Armed::BreaksAfter) return {true, 255, ""};
    return {true, heard == "rm\n" ? 0 : 1, ""};
  }
  std::string explainFailure(const ExitStatus&) override { return "listening"; }

  std::vector<std::string> commands;
  std::string heard;

 private:
  Armed armed_;
  std::mutex mutex_;
};

}  // namespace

TEST(ArmedRemoval, RemovesOnlyOnceConfirmedAndFallsBackWhenTheSessionCouldNot) {
  const std::string runDir = "/tmp/kv_1_ab";
  const std::string armed = removeOnWordCommand(runDir);
  const std::string plain = removeCommand(runDir);
  const struct {
    const char* name;
    ListeningHost::Armed host;
    bool confirm;
    std::string heard;
    std::vector<std::string> commands;
  } cases[] = {
      {"confirmed", ListeningHost::Armed::Listens, true, "rm\n", {armed}},
      {"results did not arrive", ListeningHost::Armed::Listens, false, "", {armed}},
      {"session never opened", ListeningHost::Armed::FailsAtOnce, true, "", {armed, plain}},
      {"broke after the word", ListeningHost::Armed::BreaksAfter, true, "rm\n", {armed, plain}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListeningHost host(c.host);
    {
      ArmedRemoval removal(host, runDir);
      if (c.confirm) removal.confirm();
    }
    EXPECT_EQ(host.heard, c.heard);
    EXPECT_EQ(host.commands, c.commands);
  }
}

}  // namespace korvane
